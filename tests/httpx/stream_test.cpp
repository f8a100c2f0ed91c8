// Streamed responses and progress through the engine, against the Beast
// test server: the events a listener gets, how an endless stream ends, and
// the progress of 64 MiB going each way.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "httpx/httpx.h"
#include "support/beast_server.h"

namespace quorbel::httpx {
namespace {

using testing::BeastServer;

// Everything the engine reports, in the order it came.
class Recorder final : public Listener {
 public:
  using Item = std::variant<StreamEvent, StreamEnd, Progress>;

  void OnHTTPEvent(const StreamEvent& e) override { add(e); }
  void OnHTTPEnd(const StreamEnd& e) override { add(e); }
  void OnHTTPProgress(const Progress& p) override { add(p); }

  template <class T>
  std::vector<T> all() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& item : items_)
      if (auto* x = std::get_if<T>(&item)) out.push_back(*x);
    return out;
  }
  std::vector<Item> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  bool waitForEvents(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_ >= n; });
  }

 private:
  void add(Item item) {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<StreamEvent>(item)) ++events_;
    items_.push_back(std::move(item));
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Item> items_;
  size_t events_ = 0;
};

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<BeastServer>(false); }
  static void TearDownTestSuite() { server_.reset(); }

  static model::Request get(const std::string& path) {
    model::Request r;
    r.URL = server_->url(path);
    return r;
  }

  // The events are numbered 1, 2 … without a gap, belong to id, and are
  // followed by one end that counts them and carries error; nothing else
  // comes after the end.
  static void expectWholeStream(const Recorder& rec, const std::string& id, const std::string& error) {
    auto items = rec.items();
    ASSERT_FALSE(items.empty());
    auto* end = std::get_if<StreamEnd>(&items.back());
    ASSERT_NE(end, nullptr) << "the end comes last";
    auto events = rec.all<StreamEvent>();
    EXPECT_EQ(*end, (StreamEnd{id, static_cast<int64_t>(events.size()), error}));
    EXPECT_EQ(rec.all<StreamEnd>().size(), 1u);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].ID, id);
      EXPECT_EQ(events[i].Seq, static_cast<int64_t>(i + 1));
      EXPECT_FALSE(events[i].At.isZero());
    }
  }

  static inline std::unique_ptr<BeastServer> server_;
};

TEST_F(StreamTest, EventsAsTheyArriveThenTheEnd) {
  struct Want {
    std::string event, data, lastEventId;
    std::optional<int64_t> retry;
  };
  struct Case {
    const char* path;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"/sse",
       {{"message", "first\nsecond", "1", 3000},
        {"greet", "h\xC3\xA9llo", "2", 3000},
        {"message", "{\"n\":3}", "2", 3000}}},
      {"/ndjson", {{"line", "{\"n\":1}", "", {}}, {"line", "{\"n\":2}", "", {}}, {"line", "{\"n\":3}", "", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec;
    Engine engine(rec);
    auto resp = engine.Do("stream-1", get(c.path));
    EXPECT_EQ(resp.Error, "");
    EXPECT_EQ(resp.Status, 200);
    std::string whole;
    for (const auto& p : BeastServer::streamPieces(std::string(c.path) == "/sse")) whole += p;
    EXPECT_EQ(resp.BodyText, whole) << "the Response keeps the body as ever";

    auto events = rec.all<StreamEvent>();
    ASSERT_EQ(events.size(), c.want.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].Event, c.want[i].event);
      EXPECT_EQ(events[i].Data, c.want[i].data);
      EXPECT_EQ(events[i].LastEventID, c.want[i].lastEventId);
      EXPECT_EQ(events[i].Retry, c.want[i].retry);
    }
    expectWholeStream(rec, "stream-1", "");
  }
}

// A stream that never ends is ended by a cancel or by the time limit: the
// events so far and the body so far are kept, the error is the request's
// own, and the end follows the last event.
TEST_F(StreamTest, AnEndlessStreamEndsByCancelOrTimeLimit) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "time limit");
    Recorder rec;
    Engine engine(rec);
    model::Request req = get("/ticks?ms=5");
    req.Settings.TimeoutMs = cancel ? 0 : 400;
    auto pending = std::async(std::launch::async, [&] { return engine.Do("endless", req); });
    if (cancel) {
      ASSERT_TRUE(rec.waitForEvents(3));
      engine.Cancel("endless");
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto resp = pending.get();
    const std::string error = cancel ? "request cancelled" : "request timed out";
    EXPECT_EQ(resp.Error, error);
    EXPECT_EQ(resp.Status, 200);
    ASSERT_TRUE(resp.Headers.has_value());

    auto events = rec.all<StreamEvent>();
    ASSERT_FALSE(events.empty());
    std::string sent;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].Data, "tick " + std::to_string(i));
      sent += "data: " + events[i].Data + "\n\n";
    }
    EXPECT_TRUE(resp.BodyText.starts_with(sent)) << "every event's text is in the body kept";
    expectWholeStream(rec, "endless", error);
  }
}

// Counts what the engine reports instead of keeping it: a stream cut at the
// cap carries 64 MiB of events.
class Tally final : public Listener {
 public:
  explicit Tally(std::string want) : want_(std::move(want)) {}

  void OnHTTPEvent(const StreamEvent& e) override {
    ++events;
    if (e.Data != want_ || e.Seq != events) ++unlike;
  }
  void OnHTTPEnd(const StreamEnd& e) override { ends.push_back(e); }
  void OnHTTPProgress(const Progress&) override {}

  int64_t events = 0;
  int64_t unlike = 0;  // events whose data or number is not the one expected
  std::vector<StreamEnd> ends;

 private:
  std::string want_;
};

// A stream that runs past the 64 MiB cap ends there and says so: every
// event complete within the cap came through, and an event under way that
// had outgrown 1 MiB is named as lost.
TEST_F(StreamTest, AStreamCutAtTheCapSaysWhy) {
  constexpr int64_t kCap = int64_t{64} << 20;
  constexpr int64_t kBound = int64_t{1} << 20;
  const std::string cut = "response body exceeds 64 MiB; stream ended";
  const std::string lost = cut + "; event larger than 1 MiB dropped";
  struct Case {
    std::string path;
    int64_t wireEvent;  // bytes of one event on the wire; 0: one endless line
    int64_t dataBytes;  // of each event as reported
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/flood?size=4096", 4096 + 8, 4096, cut},
      // Events of 2 MiB, each reported by the first MiB of its line
      // ("data: " included); the cap falls between two of them.
      {"/flood?size=" + std::to_string((2 << 20) - 8), 2 << 20, kBound - 6, cut},
      {"/flood?size=0", 0, 0, lost},
      {"/flood?size=0&type=ndjson", 0, 0, lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Tally tally(std::string(static_cast<size_t>(c.dataBytes), 'x'));
    Engine engine(tally);
    auto resp = engine.Do("capped", get(c.path));
    EXPECT_EQ(resp.Error, c.error);
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.Size, kCap);
    EXPECT_TRUE(resp.BodyTruncated);
    EXPECT_EQ(tally.events, c.wireEvent == 0 ? 0 : kCap / c.wireEvent);
    EXPECT_EQ(tally.unlike, 0);
    EXPECT_EQ(tally.ends, (std::vector<StreamEnd>{{"capped", tally.events, c.error}}));
  }
}

// Over 1 MiB each way: progress with growing byte counts, at most one every
// 100 ms, and a last one at the total. At 1 MiB and below: none; and a body
// that is no stream has no end event.
TEST_F(StreamTest, ProgressOfLongBodies) {
  constexpr int64_t k64MiB = int64_t{64} << 20;
  struct Case {
    const char* name;
    model::Request req;
    std::string phase;
    int64_t total;  // 0: no progress at all
  };
  model::Request upload = get("/sink");
  upload.Method = "POST";
  upload.Body.Mode = "raw";
  upload.Body.Raw.assign(k64MiB, 'u');
  const std::vector<Case> cases = {
      {"64 MiB download", get("/bytes?n=" + std::to_string(k64MiB)), "download", k64MiB},
      {"64 MiB upload", upload, "upload", k64MiB},
      {"1 MiB download", get("/bytes?n=1048576"), "download", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Engine engine(rec);
    const auto start = std::chrono::steady_clock::now();
    auto resp = engine.Do("progress", c.req);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(resp.Error, "");
    EXPECT_TRUE(rec.all<StreamEnd>().empty());
    auto progress = rec.all<Progress>();
    if (c.total == 0) {
      EXPECT_TRUE(progress.empty());
      continue;
    }
    ASSERT_FALSE(progress.empty());
    for (size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i].ID, "progress");
      EXPECT_EQ(progress[i].Phase, c.phase);
      EXPECT_EQ(progress[i].Total, c.total);
      if (i > 0) {
        EXPECT_GT(progress[i].Bytes, progress[i - 1].Bytes);
      }
    }
    EXPECT_EQ(progress.back().Bytes, c.total);
    // The ones before the last are at least 100 ms apart.
    EXPECT_LE(static_cast<int64_t>(progress.size()) - 1, elapsed / std::chrono::milliseconds(100) + 1);
  }
}

}  // namespace
}  // namespace quorbel::httpx
