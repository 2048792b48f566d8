#include "video_splitter.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

// Duration in seconds of a media file, read with ffprobe.
double probe_duration(const fs::path& file) {
  auto r = base::capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::atof(r.out.c_str());
}

// A 6-second 160x120 test video with sound and a key frame every second.
fs::path make_video(const TempDir& dir) {
  fs::path video = dir / "meeting.mp4";
  auto r = base::capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=duration=6:size=160x120:rate=10", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=6", "-c:v", "mpeg4", "-g", "10", "-c:a",
                          "aac", "-shortest", video.string()},
                         60);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return video;
}

TEST(VideoSplitter, GivenARealRecordingThenTheClipCoversTheRequestedRange) {
  TempDir dir;
  fs::path video = make_video(dir);
  fs::path clip = dir / "clip.mp4";
  dir.write("clip.mp4", "stale clip to be overwritten");
  video_splitter::split_video(video.string(), clip.string(), "00:00:02", "00:00:04");
  double d = probe_duration(clip);
  EXPECT_GT(d, 1.5);
  EXPECT_LT(d, 2.6);
}

TEST(VideoSplitter, GivenFfmpegFailsThenItsOwnWordsAreReported) {
  TempDir dir;
  fs::path missing = dir / "no-such-recording.mp4";
  try {
    video_splitter::split_video(missing.string(), (dir / "clip.mp4").string(), "00:00:01",
                                "00:00:02");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("ffmpeg exited with code 1:\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("no-such-recording.mp4: No such file or directory"), std::string::npos) << msg;
  }
}

TEST(VideoSplitter, GivenAFakeFfmpegThenItGetsExactlyTheCutArgumentsAndItsErrorTailIsKept) {
  TempDir dir;
  ScopedEnv project("TESSARY_PROJECT_DIR", dir.path().string());
  // The copy shipped in bin/ comes first; this one records its arguments and fails noisily.
  testing_support::write_script(dir / "bin", "ffmpeg",
                                "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                                "i=0; while [ $i -lt 300 ]; do printf 'abc'; i=$((i+1)); done >&2\n"
                                "printf 'END' >&2; exit 3\n");
  EXPECT_EQ(video_splitter::check_ffmpeg(), (dir / "bin" / "ffmpeg").string());
  try {
    video_splitter::split_video("/in/rec.mp4", "/out/clip.mp4", "00:01:00", "00:02:30");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    std::string err;
    for (int i = 0; i < 300; ++i) err += "abc";
    err += "END";
    EXPECT_EQ(std::string(e.what()), "ffmpeg exited with code 3:\n" + err.substr(err.size() - 800));
  }
  EXPECT_EQ(slurp(dir / "bin" / "args"),
            "-y\n-i\n/in/rec.mp4\n-ss\n00:01:00\n-to\n00:02:30\n-c\ncopy\n-avoid_negative_ts\n1\n"
            "/out/clip.mp4\n");
  // A file name that looks like an option is passed as a path.
  EXPECT_EQ(video_splitter::_ffmpeg_cut_args("-rec.mp4", "-clip.mp4", "0", "1").at(2), "./-rec.mp4");
}

TEST(VideoSplitter, GivenNoFfmpegAnywhereThenInstallInstructions) {
  TempDir dir;
  ScopedEnv project("TESSARY_PROJECT_DIR", dir.path().string());
  ScopedEnv path("PATH", (dir / "empty").string());
  ScopedEnv home("HOME", dir.path().string());
  try {
    video_splitter::check_ffmpeg();
    FAIL() << "found an ffmpeg";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ffmpeg not found.\n\nInstall it:\n  macOS:   brew install ffmpeg\n"
              "  Windows: winget install ffmpeg\n  Other:   https://ffmpeg.org/download.html");
  }
  EXPECT_THROW(video_splitter::split_video("a.mp4", "b.mp4", "0", "1"), std::runtime_error);
}

}  // namespace
