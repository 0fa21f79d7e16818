#include "TrayBadge.h"

#include <QFont>
#include <QFontMetricsF>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSvgRenderer>

#include <utility>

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

// Hands out and paints the renderings made for the tray without keeping
// copies anywhere. Qt's own engine stores each scaled copy in the
// application's pixmap cache, and the cache's first entry arms a 30 s flush
// timer: the tray host's first paint woke an idle agent once, half a minute
// later, for nothing. The icon is only ever shown in its normal mode (tray,
// window title), so no disabled or selected variants are made.
class RenderedIcon final : public QIconEngine {
  public:
    explicit RenderedIcon(QList<QPixmap> renderings) : renderings_(std::move(renderings)) {}

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        return fitted(closest(size), size);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const QPixmap& source = closest(size);
        const QSize target = fitted(source, size);
        if (target.isEmpty()) {
            return {};
        }
        return target == source.size()
                   ? source
                   : source.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const QPixmap& rendering : renderings_) {
            sizes.append(rendering.size());
        }
        return sizes;
    }

    QIconEngine* clone() const override { return new RenderedIcon(renderings_); }
    QString key() const override { return QStringLiteral("korvanel-rendered"); }

  private:
    // The smallest rendering that covers the size, else the largest; the
    // renderings are in increasing size.
    const QPixmap& closest(const QSize& size) const {
        for (const QPixmap& rendering : renderings_) {
            if (rendering.width() >= size.width() && rendering.height() >= size.height()) {
                return rendering;
            }
        }
        return renderings_.back();
    }

    // Scaled down to fit, never up: a blurred enlargement helps nobody.
    static QSize fitted(const QPixmap& source, const QSize& size) {
        QSize result = source.size();
        if (result.width() > size.width() || result.height() > size.height()) {
            result.scale(size, Qt::KeepAspectRatio);
        }
        return result;
    }

    QList<QPixmap> renderings_;
};

} // namespace

QIcon icon(const QString& badge) {
    static const bool registered = (initResources(), true);
    (void)registered;
    QSvgRenderer picture(QStringLiteral(":/StatusIcon"));
    const QString text = badge.trimmed();
    QList<QPixmap> renderings;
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
        renderings.append(pixmap);
    }
    return QIcon(new RenderedIcon(std::move(renderings)));
}

QString toolTip(const QString& badge) {
    const QString name = QStringLiteral("Korvanel Desk");
    return badge.isEmpty() ? name : name + badge;
}

} // namespace korvanel::TrayBadge
