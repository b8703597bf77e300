// The contents of one watched etcd prefix: each key with its value, and the set of
// distinct values that the backends are dialled at.
//
// Several keys with one value count as one address, which stays while any of them
// remains; a key whose value changes contributes only its new value. The distinct set is
// rebuilt on the first read after a change. Every change tells the listeners, after the
// lock is released and with a copy of the listener list taken under it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/discovery/etcdclient.h"

namespace vantor::discovery {

class Subscription final {
 public:
  using Listener = std::function<void()>;

  // The distinct values, in no particular order.
  std::vector<std::string> Values();
  // Called after every change from now on.
  void AddListener(Listener listener);

  // The table becomes `kvs` (a read of the whole prefix); the listeners hear of it.
  void Replace(const std::vector<EtcdKeyValue>& kvs);
  // `key` holds `value` (added or replaced).
  void Put(const std::string& key, const std::string& value);
  // `key` is gone.
  void Delete(const std::string& key);

 private:
  void AddLocked(const std::string& key, const std::string& value);
  void RemoveLocked(const std::string& key);
  void Tell();

  std::mutex mutex_;
  std::map<std::string, std::string> values_;             // key -> value
  std::map<std::string, std::set<std::string>> holders_;  // value -> keys holding it
  std::vector<std::string> cache_;
  bool stale_ = true;
  std::vector<Listener> listeners_;
};

}  // namespace vantor::discovery
