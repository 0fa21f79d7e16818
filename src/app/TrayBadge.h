#pragma once

#include <QIcon>
#include <QString>

#include <cstdint>

namespace korvanel::TrayBadge {

// The status item's title: a space, the open count, "|" and the recovery
// count, or the empty text when both are 0 so that only the icon shows.
QString title(std::int64_t open, std::int64_t recovery);

// The icon resource "StatusIcon" with the title drawn over its lower part,
// because trays show no text beside an icon. An empty title gives the plain
// icon; a missing resource gives a transparent one.
QIcon icon(const QString& title);

// "Korvanel Desk", followed by the title when there is one.
QString toolTip(const QString& title);

} // namespace korvanel::TrayBadge
