#include "TrayBadge.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSvgRenderer>

// The icon lives in a static library, whose resource initialiser the linker
// drops unless something calls it.
static void initResources() {
    Q_INIT_RESOURCE(korvanel_app);
}

namespace korvanel::TrayBadge {

namespace {

// Tray hosts ask for different sizes; each gets its own rendering so that the
// badge text is drawn at that size rather than scaled.
constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64, 128};

void drawBadge(QPainter& painter, int size, const QString& text) {
    // The badge takes the lower half; the text is as large as fits its width.
    const QRectF band(0, size * 0.5, size, size * 0.5);
    QFont font;
    font.setBold(true);
    font.setPixelSize(qMax(6, int(band.height() * 0.9)));
    while (font.pixelSize() > 6 && QFontMetricsF(font).horizontalAdvance(text) > size * 0.92) {
        font.setPixelSize(font.pixelSize() - 1);
    }
    const QFontMetricsF metrics(font);
    const QSizeF textSize(metrics.horizontalAdvance(text), metrics.height());
    QRectF plate(0, 0, qMin<qreal>(size, textSize.width() + size * 0.12),
                 qMin(band.height(), textSize.height()));
    plate.moveCenter(QPointF(size / 2.0, size - plate.height() / 2.0));
    QPainterPath shape;
    shape.addRoundedRect(plate, plate.height() / 4, plate.height() / 4);
    painter.fillPath(shape, QColor(0xc0, 0x20, 0x20));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(plate, Qt::AlignCenter, text);
}

} // namespace

QIcon icon(const QString& badge) {
    static const bool registered = (initResources(), true);
    (void)registered;
    QSvgRenderer picture(QStringLiteral(":/StatusIcon"));
    const QString text = badge.trimmed();
    QIcon result;
    for (int size : iconSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        if (picture.isValid()) {
            picture.render(&painter, QRectF(0, 0, size, size));
        }
        if (!text.isEmpty()) {
            drawBadge(painter, size, text);
        }
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

QString toolTip(const QString& badge) {
    const QString name = QStringLiteral("Korvanel Desk");
    return badge.isEmpty() ? name : name + badge;
}

} // namespace korvanel::TrayBadge
