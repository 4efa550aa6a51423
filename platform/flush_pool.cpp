#include "platform/flush_pool.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace postbox {

namespace {

// Worker threads are made when a job finds none idle, up to a bound; they
// stay for the life of the process, asleep between jobs.
class FlushPool {
public:
    ~FlushPool()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_)
            worker.join();
    }

    void run(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
            if (idle_ < queue_.size() && workers_.size() < kMaxWorkers) {
                workers_.emplace_back([this] { work(); });
                return;
            }
        }
        // Woken outside the lock, so the worker does not wake only to wait for it.
        wake_.notify_one();
    }

private:
    static constexpr std::size_t kMaxWorkers = 64;

    void work()
    {
        // Its own name, not the one it inherits from the session that made it.
        pthread_setname_np(pthread_self(), "postbox-flush");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty())
                return;  // stopping, nothing left
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

FlushPool& pool()
{
    static FlushPool instance;
    return instance;
}

struct Batch {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
    int error = 0;
};

}  // namespace

int flushTogether(std::vector<std::function<int()>> jobs)
{
    if (jobs.empty())
        return 0;
    auto batch = std::make_shared<Batch>();
    batch->left = jobs.size() - 1;
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
        pool().run([batch, job = std::move(jobs[i])] {
            const int error = job();
            bool last = false;
            {
                std::lock_guard lock(batch->mutex);
                if (error != 0 && batch->error == 0)
                    batch->error = error;
                last = --batch->left == 0;
            }
            if (last)
                batch->done.notify_all();
        });
    }
    const int own = jobs.back()();
    std::unique_lock lock(batch->mutex);
    batch->done.wait(lock, [&] { return batch->left == 0; });
    return batch->error != 0 ? batch->error : own;
}

}  // namespace postbox
