#include "TrayBadge.h"

#include "QtTestApp.h"

#include <QImage>
#include <QPainter>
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

// Tray hosts ask for sizes that were not rendered, and the tray paints the
// icon straight into its rectangle: a smaller request is scaled down from the
// next larger rendering, a larger one gets the largest, never blown up.
TEST(TrayBadge, AnyRequestedSizeGetsTheNearestRenderingFitted) {
    test::qtApp();
    const QIcon icon = TrayBadge::icon(" 1|0");
    for (auto [asked, given] : {std::pair{20, 20}, {23, 23}, {32, 32}, {100, 100}, {300, 128}}) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(icon.actualSize(QSize(asked, asked)), QSize(given, given));
        const QImage fetched = pixels(icon, asked);
        ASSERT_EQ(fetched.size(), QSize(given, given));

        QImage painted(asked, asked, QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        QPainter painter(&painted);
        icon.paint(&painter, painted.rect());
        painter.end();
        // Both the picture (upper half) and the badge (lower edge) are there,
        // centred when the icon is smaller than the rectangle.
        const int at = (asked - given) / 2;
        EXPECT_GT(qAlpha(painted.pixel(at + given / 2, at + given / 4)), 0);
        EXPECT_GT(qAlpha(painted.pixel(at + given / 2, at + given - 2)), 0);
        EXPECT_EQ(qAlpha(painted.pixel(at / 2, at / 2)), 0);
        if (given == asked) {
            EXPECT_EQ(painted.convertToFormat(QImage::Format_ARGB32), fetched);
        }
    }
    EXPECT_EQ(icon.availableSizes().size(), 7);
}

} // namespace
} // namespace korvanel
