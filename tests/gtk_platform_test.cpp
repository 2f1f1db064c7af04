// What the windowed back-end reads from its command line without a display: the app links.
#include <gtest/gtest.h>

#include "shell/gtk/gtk_platform.h"

TEST(GtkPlatform, AppLinksAreTheArgumentsOfTheAppSchemeByteForByte) {
  std::vector<std::string> args = {
      "talvenmir://sign-in?state=a%2Fb&code=x y",
      "TalvenMir://Other",
      "talvenmir:",
      "talvenmir:x\xff",
      "--talvenmir://x",
      "https://talvenmir.eu/",
      "talvenmirx://y",
      "/home/me/talvenmir://z",
      "",
  };
  EXPECT_EQ(shell::gtk::app_links(args),
            (std::vector<std::string>{"talvenmir://sign-in?state=a%2Fb&code=x y", "TalvenMir://Other",
                                      "talvenmir:", "talvenmir:x\xff"}));
}

TEST(GtkPlatform, LaunchLinksSkipTheProgramNameAndAreNoneWithoutLinks) {
  char prog[] = "talvenmir://not-the-name";
  char link[] = "talvenmir://sign-in?state=s&code=c";
  char other[] = "--verbose";
  char* with[] = {prog, other, link, nullptr};
  shell::gtk::GtkPlatform launched(3, with);
  EXPECT_EQ(launched.launch_links(), (std::vector<std::string>{link}));
  char* without[] = {prog, other, nullptr};
  shell::gtk::GtkPlatform plain(2, without);
  EXPECT_EQ(plain.launch_links(), std::nullopt);
}
