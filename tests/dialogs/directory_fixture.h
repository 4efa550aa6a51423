#pragma once
// A loaded store in a private folder, with the service core around it and no
// servers: what the dialogs work on, and the store they save to.

#include <memory>
#include <string>

#include "core/server_context.h"
#include "platform/config_store.h"
#include "store/postbox_directory.h"
#include "store/settings.h"
#include "store/store_keys.h"
#include "support/temp_folder.h"

namespace postbox::testing {

struct DirectoryFixture {
    TempFolder folder;
    std::shared_ptr<ConfigStore> store = ConfigStore::open(folder.file("store.sqlite"));
    ServerContext context;
    bool loaded = loadStore(*store, context.settings(), context.directory(), StoreDefaults{});

    // A postbox in memory only, as a later save writes it.
    std::shared_ptr<Postbox> add(const std::string& name, const std::string& fullName = {},
                                 const std::string& email = {}, const std::string& password = {})
    {
        auto postbox = context.directory().createPostbox(name, "", fullName, email, folder.file(name + ".box"));
        if (postbox && !password.empty())
            postbox->setPassword(password);
        return postbox;
    }

    // The postboxes as the store holds them now.
    std::unique_ptr<PostboxDirectory> stored() const
    {
        auto directory = std::make_unique<PostboxDirectory>();
        auto usersKey = store->openKey(keys::kUsersKey);
        if (usersKey)
            directory->load(*usersKey, StoreDefaults{});
        return directory;
    }
};

}  // namespace postbox::testing
