/*
 * Checks which file and player a sound would get, without starting one, and that the recording
 * double keeps calls in order.
 */
#include "platform/sound/SystemSound.h"

#include <gtest/gtest.h>

#include "platform/testing/TestPlatform.h"

namespace platform::sound {
namespace {

using platform::testing::TestPlatform;

TEST(SystemSoundTest, TheTrashSoundPlaysOnlyWhereASoundServerRuns) {
  TestPlatform tp;
  EXPECT_EQ(themeSoundName(16), "trash-empty");
  EXPECT_EQ(themeSoundName(3), std::nullopt);
  ThemeSystemSound theme;
  EXPECT_FALSE(theme.plan(16));  // no sound file
  auto file = tp.writeFile("/usr/share/sounds/freedesktop/stereo/trash-empty.oga", "ogg");
  EXPECT_FALSE(theme.plan(16));  // no sound server
  std::filesystem::create_directories(tp.paths().runtimeDir / "pulse");
  // plan() asks only whether the path exists, so a copied plain file does as well as a socket.
  std::filesystem::copy_file(file, tp.paths().runtimeDir / "pulse/native");
  auto plan = theme.plan(16);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->file, file);
  EXPECT_EQ(plan->player, "paplay");
  EXPECT_FALSE(theme.plan(3));
}

TEST(SystemSoundTest, TheRecordingDoubleKeepsWhatPlayed) {
  RecordingSystemSound sounds;
  sounds.play(16);
  // Sound 3 has no theme name, yet the double records it too: it filters nothing.
  sounds.play(3);
  EXPECT_EQ(sounds.played(), (std::vector<int>{16, 3}));
}

}  // namespace
}  // namespace platform::sound
