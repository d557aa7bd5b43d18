#pragma once

#include <atomic>
#include <memory>

#include "frame/StatusProvider.h"

// One slot of the process registry. The cell never moves while the registry lives, so code
// that keeps the cell's address always sees the object parked there now. The cell owns that
// object; the deleter and the status-provider view are taken where the object is parked (where
// its type is complete), so the registry's header needs only forward declarations.
// Parking and taking out happen under the registry table's lock; get() may be read anywhere.
template <typename T>
class RegistryCell {
  public:
    T* get() const { return m_raw.load(); }
    StatusProvider* provider() const { return m_provider.load(); }

    template <typename U>
    void park(std::shared_ptr<U> object) {
        StatusProvider* view = nullptr;
        if constexpr (std::is_base_of_v<StatusProvider, U>) {
            view = object.get();
        }
        m_owner = std::move(object);
        m_raw.store(m_owner.get());
        m_provider.store(view);
    }

    // A share of the object, which keeps it alive after the cell has been emptied. Taken under
    // the registry table's lock, like parking and taking out.
    std::shared_ptr<T> share() const { return m_owner; }

    // Empties the cell; the caller destroys the object by dropping the returned owner.
    std::shared_ptr<T> takeOut() {
        m_raw.store(nullptr);
        m_provider.store(nullptr);
        return std::move(m_owner);
    }

  private:
    std::shared_ptr<T> m_owner;
    std::atomic<T*> m_raw{nullptr};
    std::atomic<StatusProvider*> m_provider{nullptr};
};
