/*
 * Runs one easy handle on a multi handle until it finishes, the execution is cancelled or the
 * deadline passes, and readies a pooled slot's easy handle for its next use. drive adds the handle
 * itself and removes it on every path that got past the add, so the caller can reset or reuse the
 * handle afterwards. prepareHandle decides, from the slot's kept key, between clearing options one
 * by one and a full curl_easy_reset.
 */
#include "httpx/handle.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

namespace quorbel::httpx {

namespace {

// Reads the multi handle's message queue until it meets the DONE message of this easy handle; any
// other message read on the way is consumed and dropped.
std::optional<CURLcode> doneCode(CURLM* multi, CURL* easy) {
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &queued))
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) return m->data.result;
  return std::nullopt;
}

// Every option a hop may set that curl_easy_reset would clear, back to
// libcurl's default, the pointers into an execution first; unlike the
// reset it leaves the Digest state the handle keeps.
void clearOptions(CURL* e) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
  curl_easy_setopt(e, CURLOPT_READDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
  curl_easy_setopt(e, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, static_cast<curl_ssl_ctx_callback>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  // -1 is libcurl's default here: the length of POSTFIELDS is then taken with strlen.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  // Setting HTTPGET undoes a POST or NOBODY left by the previous hop and makes the request a GET
  // again.
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Basic is libcurl's default auth mask, so a hop that sets no scheme starts from the same state
  // as after a reset.
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_USERNAME, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SERVICE_NAME, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(nullptr));
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
}

}  // namespace

// A handle that cannot be added returns at once with only multiError set; it was never added, so
// nothing is removed.
Performed drive(CURLM* multi, CURL* easy, const Execution& exec, Clock::time_point deadline) {
  Performed p;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    p.multiError = curl_multi_strerror(mc);
    return p;
  }
  while (true) {
    // The cancel flag is checked before the deadline, so an execution that was cancelled as its
    // time ran out reports a cancel.
    if (exec.cancelled()) {
      p.interrupt = Interrupt::cancelled;
      break;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      p.interrupt = Interrupt::timedOut;
      break;
    }
    int running = 0;
    // A done message is looked for only after a successful perform; until it comes the loop waits
    // on the sockets.
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK) {
      if (auto code = doneCode(multi, easy)) {
        p.code = *code;
        break;
      }
      // Rounding up keeps the wait from ending just short of the deadline, and the clamp keeps it
      // between 1 ms and INT_MAX: with 0.3 ms left the wait is 1 ms, then the next pass sees the
      // deadline passed. The wait returns early on socket activity or on curl_multi_wakeup from a
      // cancel.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX)), nullptr);
    }
    // Both a failed perform and a failed poll end here with libcurl's text for the code.
    if (mc != CURLM_OK) {
      p.multiError = curl_multi_strerror(mc);
      break;
    }
  }
  // Removal on every exit leaves the easy handle free for the next hop, the reset and the pool.
  curl_multi_remove_handle(multi, easy);
  return p;
}

// An empty kept key never matches, so a slot without kept state always gets the full reset.
void prepareHandle(Slot& slot, const std::string& digestKey) {
  if (!slot.keptDigest.empty() && slot.keptDigest == digestKey) return clearOptions(slot.easy.get());
  curl_easy_reset(slot.easy.get());
  // The reset drops whatever the handle kept, so the key must go with it; otherwise a later hop
  // with that key would skip the reset for state that no longer exists.
  slot.keptDigest.clear();
}

}  // namespace quorbel::httpx
