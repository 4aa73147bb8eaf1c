#pragma once

// The role names every list model gives QML: each `Role` enumerator without its "Role" ending and
// with a lower-case first letter, so a new enumerator can never be left without a name.

#include <QByteArray>
#include <QHash>
#include <QMetaEnum>

QHash<int, QByteArray> list_model_role_names(const QMetaEnum& roles);
