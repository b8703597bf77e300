/*
 * Keeps two maps in step under one mutex: values_ from key to value and holders_ from value to its
 * keys. Replace, Put and Delete change both through AddLocked and RemoveLocked, then call Tell.
 * Values rebuilds cache_ from holders_ when it is stale and returns a copy.
 */
#include "lib/discovery/subscription.h"

namespace vantor::discovery {

std::vector<std::string> Subscription::Values() {
  std::lock_guard lock(mutex_);
  if (stale_) {
    cache_.clear();
    cache_.reserve(holders_.size());
    for (const auto& [value, keys] : holders_) cache_.push_back(value);
    stale_ = false;
  }
  return cache_;
}

void Subscription::AddListener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void Subscription::AddLocked(const std::string& key, const std::string& value) {
  auto [it, added] = values_.try_emplace(key, value);
  if (!added) {
    if (it->second == value) return;
    // RemoveLocked takes the key out of its old value's holders and erases the entry `it` points
    // at, so the key is inserted anew.
    RemoveLocked(key);
    values_.emplace(key, value);
  }
  holders_[value].insert(key);
  stale_ = true;
}

void Subscription::RemoveLocked(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return;
  auto holder = holders_.find(it->second);
  if (holder != holders_.end()) {
    holder->second.erase(key);
    if (holder->second.empty()) holders_.erase(holder);
  }
  values_.erase(it);
  stale_ = true;
}

void Subscription::Replace(const std::vector<EtcdKeyValue>& kvs) {
  {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> fresh;
    for (const auto& kv : kvs) fresh[kv.key] = kv.value;
    // Collected first, because RemoveLocked erases from the map being walked.
    std::vector<std::string> gone;
    for (const auto& [key, value] : values_)
      if (!fresh.contains(key)) gone.push_back(key);
    for (const auto& key : gone) RemoveLocked(key);
    for (const auto& [key, value] : fresh) AddLocked(key, value);
  }
  Tell();
}

void Subscription::Put(const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    AddLocked(key, value);
  }
  Tell();
}

void Subscription::Delete(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    RemoveLocked(key);
  }
  Tell();
}

// Listeners run without the lock, so they may call Values, which takes mutex_ itself.
void Subscription::Tell() {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener();
}

}  // namespace vantor::discovery
