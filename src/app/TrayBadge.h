#pragma once

#include <QIcon>
#include <QString>

namespace korvanel::TrayBadge {

// The icon resource "StatusIcon" with the menu's badge (" open|recovery")
// drawn over its lower part, because trays show no text beside an icon. An
// empty badge gives the plain icon; a missing resource a transparent one.
QIcon icon(const QString& badge);

// "Korvanel Desk", followed by the badge when there is one.
QString toolTip(const QString& badge);

} // namespace korvanel::TrayBadge
