// Which devices updates run on: a second update of a device (a client's connection, a BLE
// peripheral) is refused while the first one runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace orvia::dfu {

// An update's claim on its device, given back when its last copy goes.
using UpdateClaim = std::shared_ptr<const void>;

// The devices that running updates have claimed, by key. Lives as long as every claim it hands out.
template <class Key, class Less = std::less<>>
class UpdateClaims {
  public:
    // A claim on `key`, or null while another update holds one.
    UpdateClaim claim(const Key& key) {
        std::lock_guard lock(mutex_);
        if (!keys_.insert(key).second) return nullptr;
        return std::make_shared<const Held>(*this, key);
    }

  private:
    struct Held {
        Held(UpdateClaims& claims, const Key& key) : claims(claims), key(key) {}
        ~Held() {
            std::lock_guard lock(claims.mutex_);
            claims.keys_.erase(key);
        }
        UpdateClaims& claims;
        Key key;
    };

    std::mutex mutex_;
    std::set<Key, Less> keys_;
};

}  // namespace orvia::dfu
