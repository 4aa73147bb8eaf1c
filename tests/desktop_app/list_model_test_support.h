#pragma once

// Shared pieces of the list model tests: an index maker for rows the model does not have, and a
// recorder of the change signals a model emits.

#include <QAbstractItemModel>
#include <QAbstractListModel>
#include <QList>
#include <QObject>

#include <QString>

#include <ostream>
#include <vector>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

// data() does not ask which model made an index, so indexes from this one reach any row number.
class ForeignIndexMaker : public QAbstractListModel {
public:
    int rowCount(const QModelIndex&) const override { return 0; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    QModelIndex at(int row, int column = 0) const { return createIndex(row, column); }
};

struct ModelSignals {
    struct Change {
        int first = -1;
        int last = -1;
        QList<int> roles;
    };
    QObject context; // ends the connections with the recorder
    int resets = 0;
    std::vector<Change> changes;

    explicit ModelSignals(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::modelReset, &context, [this] { ++resets; });
        QObject::connect(model, &QAbstractItemModel::dataChanged, &context,
                         [this](const QModelIndex& top, const QModelIndex& bottom, const QList<int>& roles) {
                             changes.push_back({top.row(), bottom.row(), roles});
                         });
    }
    bool quiet() const { return resets == 0 && changes.empty(); }
    void clear() {
        resets = 0;
        changes.clear();
    }
};
