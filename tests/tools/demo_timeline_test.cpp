// The timeline picture's VM band: every stretch of a state is told on hover
// with its time, and labelled where the word fits.
#include "tools/demo/demo_timeline.h"

#include <gtest/gtest.h>

namespace {

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

TEST(DemoTimeline, EveryStretchHasATitleAndALabelWhereItFits) {
    DEMO_TIMELINE tl;
    tl.state_at(0, "starting");
    tl.state_at(1, "running");
    tl.state_at(30, "paused");  // a snapshot's short pause
    tl.state_at(30.4, "running");
    tl.state_at(50, "paused");  // the client's suspend
    tl.state_at(58, "running");
    tl.end = 60;
    std::string svg = timeline_svg(tl);

    EXPECT_EQ(count(svg, "<rect class=\"state\""), 6) << svg;
    for (const char* title : {"<title>starting from 0:00 to 0:01 (1.0 s)</title>",
                              "<title>running from 0:01 to 0:30 (29 s)</title>",
                              "<title>paused from 0:30 to 0:30 (0.4 s)</title>",
                              "<title>paused from 0:50 to 0:58 (8.0 s)</title>",
                              "<title>running from 0:58 to 1:00 (2.0 s)</title>"}) {
        EXPECT_NE(svg.find(title), std::string::npos) << title << " missing from\n" << svg;
    }
    // 760 units for 60 s: the 8 s pause has room for its word, the 0.4 s one
    // and the 2 s stretch have not.
    EXPECT_EQ(count(svg, "pointer-events=\"none\">paused</text>"), 1) << svg;
    EXPECT_EQ(count(svg, "pointer-events=\"none\">running</text>"), 2) << svg;
    EXPECT_EQ(count(svg, ">starting</text>"), 0) << svg;
}

}  // namespace
