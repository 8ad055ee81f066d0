#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "morvane/schema/result.hpp"

namespace morvane::desktop {

// The demangled name of a type, as fatal start-up messages name it.
std::string type_name(const std::type_info& type);

// Shared state objects by type: at most one object per type, created at start-up and
// living as long as the store. Only read after start-up, so it takes no lock.
class StateStore {
public:
    template <class T, class... Args>
    schema::Result<void> manage(Args&&... args) {
        const std::type_index key(typeid(T));
        if (objects_.contains(key))
            return schema::Error::format("state for type '{}' is already being managed", type_name(typeid(T)));
        objects_.emplace(key, std::shared_ptr<void>(std::make_shared<T>(std::forward<Args>(args)...)));
        return {};
    }

    // Null when the type was never registered.
    template <class T>
    T* find() const {
        auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // For shutdown only: drops every object.
    void clear() { objects_.clear(); }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace morvane::desktop
