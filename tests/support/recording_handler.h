// Error handlers for tests. Each installs itself for its lifetime and puts
// the handler before it back (when there was one).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "base/value.h"
#include "error/error.h"

namespace tallix::testing {

// A raised error, carried out of the code under test.
struct Raised {
  error::Error e;
};

// Records every raised error and answers it: the queued `answers` first, each
// as it stands (true retry, false default), then `answer` when the error
// allows it. An error it cannot answer ends the call: by throwing Raised, or,
// with Unanswerable::EndRun, by error::RunEnd{1}, the way Quit ends a run.
class RecordingHandler {
 public:
  enum class Unanswerable { Raise, EndRun };

  explicit RecordingHandler(Unanswerable end = Unanswerable::Raise) {
    previous_ = error::ERRORBLOCK([this, end](error::Error& e) -> Value {
      errors.push_back(e);
      if (onError) onError(e);
      if (!answers.empty()) {
        bool a = answers.front();
        answers.pop_front();
        return Value::logical(a);
      }
      if (answer ? e.canRetry() : e.canDefault()) return Value::logical(answer);
      if (end == Unanswerable::EndRun) throw error::RunEnd{1};
      throw Raised{e};
    });
  }
  ~RecordingHandler() {
    if (previous_) error::ERRORBLOCK(previous_);
  }
  RecordingHandler(const RecordingHandler&) = delete;
  RecordingHandler& operator=(const RecordingHandler&) = delete;

  std::vector<error::Error> errors;
  std::deque<bool> answers;
  bool answer = false;
  std::function<void(error::Error&)> onError;

 private:
  error::Handler previous_;
};

// Throws Raised for every error.
class ThrowingHandler {
 public:
  ThrowingHandler() {
    previous_ = error::ERRORBLOCK([](error::Error& e) -> Value { throw Raised{e}; });
  }
  ~ThrowingHandler() {
    if (previous_) error::ERRORBLOCK(previous_);
  }
  ThrowingHandler(const ThrowingHandler&) = delete;
  ThrowingHandler& operator=(const ThrowingHandler&) = delete;

 private:
  error::Handler previous_;
};

// What `body` raised, caught as Raised; an empty error, and a failure of the
// test saying `none`, when it raised nothing.
template <class Body>
Raised raisedBy(Body&& body, const char* none = "no error") {
  try {
    body();
  } catch (const Raised& r) {
    return r;
  }
  ADD_FAILURE() << none;
  return {};
}

}  // namespace tallix::testing
