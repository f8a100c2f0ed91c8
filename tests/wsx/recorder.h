#pragma once
// What the WebSocket engine's tests share: a listener that records every
// event, request and auth builders, the error text of a result, and line
// helpers for the peer's echoes.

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

inline quorbel::model::Auth bearerAuth(std::string token) {
  quorbel::model::Auth a;
  a.Type = "bearer";
  a.BearerToken = std::move(token);
  return a;
}

inline quorbel::model::KV row(std::string key, std::string value, bool enabled = true) {
  return {enabled, std::move(key), std::move(value)};
}

// The lines of a text without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace wsx_testing
