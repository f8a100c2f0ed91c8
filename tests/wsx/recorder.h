#pragma once
// What the WebSocket engine's tests share: a listener that records every
// event, a request builder, and the error text of a result.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/model.h"
#include "wsx/wsx.h"

namespace wsx_testing {

// Every event the engine reports, in arrival order, per session.
class Recorder : public quorbel::wsx::Listener {
 public:
  void OnMessage(const quorbel::wsx::Message& m) override {
    std::lock_guard lock(mu_);
    messages_[m.SessionID].push_back(m);
    trail_[m.SessionID].push_back(m.Dir + ": " + m.Text);
    cv_.notify_all();
  }
  void OnStatus(const quorbel::wsx::StatusEvent& s) override {
    std::lock_guard lock(mu_);
    statuses_[s.SessionID].push_back(s);
    trail_[s.SessionID].push_back("status: " + s.Status);
    cv_.notify_all();
  }

  // "status: open", "system: connected to …", "in: hello" …
  std::vector<std::string> trail(const std::string& id) {
    std::lock_guard lock(mu_);
    return trail_[id];
  }
  std::vector<quorbel::wsx::Message> messages(const std::string& id) {
    std::lock_guard lock(mu_);
    return messages_[id];
  }
  std::vector<quorbel::wsx::StatusEvent> statuses(const std::string& id) {
    std::lock_guard lock(mu_);
    return statuses_[id];
  }
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(15), pred);
  }
  bool waitTrail(const std::string& id, const std::string& entry) {
    return waitFor([&] {
      const auto& t = trail_[id];
      return std::find(t.begin(), t.end(), entry) != t.end();
    });
  }
  bool waitClosed(const std::string& id) { return waitTrail(id, "status: closed"); }
  // The next message of a direction after the first skip ones.
  std::optional<quorbel::wsx::Message> waitMessage(const std::string& id, const std::string& dir, size_t skip = 0) {
    std::optional<quorbel::wsx::Message> found;
    waitFor([&] {
      size_t seen = 0;
      for (const auto& m : messages_[id])
        if (m.Dir == dir && seen++ == skip) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> trail_;
  std::map<std::string, std::vector<quorbel::wsx::Message>> messages_;
  std::map<std::string, std::vector<quorbel::wsx::StatusEvent>> statuses_;
};

inline quorbel::model::Request wsRequest(const std::string& url) {
  quorbel::model::Request r;
  r.URL = url;
  r.Settings.TimeoutMs = 10000;
  return r;
}

// The error text of a result, "" on success.
inline std::string errorOf(const quorbel::Status& st) { return st ? "" : st.error().message; }

}  // namespace wsx_testing
