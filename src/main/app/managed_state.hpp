#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

// Values the application keeps for its whole life, found by their type. Registered on the main
// thread before the build; the values themselves say which threads may touch them.
namespace mz::app {

class ManagedState {
  public:
    // Registers a value of type T; false when one is registered already (the first one stays).
    template <class T, class... Args>
    bool emplace(Args&&... args) {
        auto [it, inserted] = values_.try_emplace(typeid(T));
        if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
        return inserted;
    }

    // The registered value of type T; nullptr when there is none.
    template <class T>
    T* find() const noexcept {
        const auto it = values_.find(typeid(T));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

  private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace mz::app
