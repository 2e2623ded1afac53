#pragma once

// The values the shell owns for the life of the process, found by their
// type. Each type is registered at most once; nothing is removed or
// replaced.

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include <fmt/format.h>

#include "common/result.h"

namespace corvid {

template <class T>
std::string type_name() {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(T).name();
    std::free(name);
    return out;
}

class StateRegistry {
public:
    template <class T>
    Result<void> manage(T value) {
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        if (!inserted) return make_error(fmt::format("state for type '{}' is already being managed", type_name<T>()));
        it->second = std::make_shared<T>(std::move(value));
        return {};
    }

    // Shared access to a registered value; nullptr when there is none.
    template <class T>
    T* try_get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace corvid
