#pragma once
// The operations in flight under their ids, so that a cancel by id reaches
// them: the engines' executions and calls, the API's collection runs.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorbel {

// How an entry of the table is cancelled: by default its cancel().
struct CancelMember {
  template <class T>
  void operator()(T& item) const {
    item.cancel();
  }
};

// Items of type T under string ids. Cancels run outside the table's lock,
// so that an item's cancel may take locks of its own.
template <class T, class Cancel = CancelMember>
class InflightTable {
 public:
  // The entry of one add for as long as it lives. Its end removes only its
  // own entry: a later add that reused the id keeps its entry, so it stays
  // cancellable.
  class Entry {
   public:
    Entry(Entry&& other) noexcept : table_(other.table_), id_(std::move(other.id_)), item_(std::move(other.item_)) {}
    ~Entry() {
      if (item_) table_.removeOwn(id_, item_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;

   private:
    friend class InflightTable;
    Entry(InflightTable& table, std::string id, std::shared_ptr<T> item)
        : table_(table), id_(std::move(id)), item_(std::move(item)) {}

    InflightTable& table_;
    std::string id_;
    std::shared_ptr<T> item_;  // null once moved from
  };

  // Enters item under id, in place of an entry the id may have already.
  [[nodiscard]] Entry add(const std::string& id, std::shared_ptr<T> item) {
    {
      std::lock_guard lock(mu_);
      items_[id] = item;
    }
    return Entry(*this, id, std::move(item));
  }

  // Enters item under id unless the id has an entry already: false then.
  // The entry stays until remove(id), so an id has one holder at a time.
  bool addNew(const std::string& id, std::shared_ptr<T> item) {
    std::lock_guard lock(mu_);
    return items_.emplace(id, std::move(item)).second;
  }

  // Removes the entry of an id that addNew entered.
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    items_.erase(id);
  }

  // Cancels the item of id; false when the id has none.
  bool cancel(const std::string& id) {
    std::shared_ptr<T> item;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(id);
      if (it == items_.end()) return false;
      item = it->second;
    }
    Cancel{}(*item);
    return true;
  }

  // Cancels every item entered now; later adds are not stopped.
  void cancelAll() {
    std::vector<std::shared_ptr<T>> all;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, item] : items_) all.push_back(item);
    }
    for (const auto& item : all) Cancel{}(*item);
  }

 private:
  void removeOwn(const std::string& id, const std::shared_ptr<T>& item) {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it != items_.end() && it->second == item) items_.erase(it);
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<T>> items_;
};

}  // namespace quorbel
