#include "TrayBadge.h"

#include "QtTestApp.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace korvanel {
namespace {

QImage pixels(const QIcon& icon, int size) {
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(TrayBadge, TheToolTipRepeatsTheBadge) {
    EXPECT_EQ(TrayBadge::toolTip(""), "Korvanel Desk");
    EXPECT_EQ(TrayBadge::toolTip(" 2|1"), "Korvanel Desk 2|1");
}

TEST(TrayBadge, TheIconIsOursAndTheBadgeIsDrawnOnIt) {
    test::qtApp();
    for (int size : {22, 64}) {
        SCOPED_TRACE(size);
        const QImage plain = pixels(TrayBadge::icon(""), size);
        ASSERT_EQ(plain.size(), QSize(size, size));
        // The resource was found: the picture is not transparent.
        EXPECT_GT(qAlpha(plain.pixel(size / 2, size / 2)), 0);

        const QImage badged = pixels(TrayBadge::icon(" 3|1"), size);
        // The upper half is the plain picture; the badge changes the lower one.
        EXPECT_EQ(badged.copy(0, 0, size, size / 2 - 1), plain.copy(0, 0, size, size / 2 - 1));
        EXPECT_NE(badged.copy(0, size / 2, size, size / 2),
                  plain.copy(0, size / 2, size, size / 2));
        // Different counts draw differently.
        EXPECT_NE(pixels(TrayBadge::icon(" 1|1"), size), badged);
    }
}

} // namespace
} // namespace korvanel
