// The error kinds whose message is shown to the person as it stands. Each is raised where the
// condition is found and turned into an answer in one place by the web frame (or printed as
// "  ERROR: …" by a batch entry).
#pragma once

#include <stdexcept>

// No Zoom grant for this person.
class NotConnected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No Google grant (user mode) or credentials.
class NotAuthorised : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A Zoom share link that cannot be used.
class ShareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// An import that cannot go ahead.
class ImportError_ : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The Drive folder of a meeting is gone.
class MeetingFolderMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A web request that needs a signed-in user has none; answered with a redirect to /login.
class NotAuthenticatedException : public std::runtime_error {
 public:
  NotAuthenticatedException() : std::runtime_error("Not signed in") {}
};
