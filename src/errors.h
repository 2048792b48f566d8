// The error kinds whose message is shown to the person as it stands. Each is raised where the
// condition is found and turned into an answer in one place by the web frame (or printed as
// "  ERROR: …" by a batch entry).
#pragma once

#include <stdexcept>
#include <string>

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
// The meetings (root) folder being listed is gone from Drive. Carries its id; the message is
// "Meetings folder not found in Drive: '<id>'".
class MeetingFolderMissing : public std::runtime_error {
 public:
  explicit MeetingFolderMissing(const std::string& folder_id)
      : std::runtime_error("Meetings folder not found in Drive: '" + folder_id + "'"), folder_id_(folder_id) {}
  const std::string& folder_id() const { return folder_id_; }

 private:
  std::string folder_id_;
};
// A web request that needs a signed-in user has none; answered with a redirect to /login.
class NotAuthenticatedException : public std::runtime_error {
 public:
  NotAuthenticatedException() : std::runtime_error("Not signed in") {}
};
