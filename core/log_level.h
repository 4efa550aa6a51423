#pragma once
// How much a log line matters: the place that logs it says so, and whoever
// shows the log (the systemd journal's priority, for one) reads it from there.

namespace postbox {

enum class LogLevel {
    Info,     // what the gateway does
    Warning,  // a refusal, or a request to the provider that failed
    Error,    // the gateway itself cannot do its work
};

}  // namespace postbox
