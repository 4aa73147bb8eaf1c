#pragma once

// Reads the committed known-answer files of tests/client_side_crypto/data.

#include "client_side_crypto/byte_types.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvan::client_side_crypto::test {

inline QJsonObject load_vectors(const char* file_name) {
    QFile file(QString::fromUtf8(ZV_TEST_DATA_DIR) + "/" + QString::fromUtf8(file_name));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << file_name;
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

inline Bytes unhex(const QJsonValue& value) {
    const QByteArray bytes = QByteArray::fromHex(value.toString().toLatin1());
    return Bytes(bytes.begin(), bytes.end());
}

template <std::size_t N>
std::array<uint8_t, N> unhex_array(const QJsonValue& value) {
    const Bytes bytes = unhex(value);
    EXPECT_EQ(bytes.size(), N);
    std::array<uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

inline Bytes unhex(const char* text) { return unhex(QJsonValue(QString::fromLatin1(text))); }

inline std::string text(const QJsonValue& value) { return value.toString().toStdString(); }

inline uint64_t number(const QJsonValue& value) { return value.toString().toULongLong(); }

template <typename Container>
Bytes to_bytes(const Container& c) {
    return Bytes(c.begin(), c.end());
}

}  // namespace zorvan::client_side_crypto::test

namespace zorvan::client_side_crypto::test {

enum class Thrown { InvalidArgument, RuntimeError };

// One row of a failure table: a call, the exception type and its exact message.
struct FailureCase {
    std::string name;
    std::function<void()> call;
    Thrown type;
    std::string message;
};

inline void expect_failures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception; expected \"" << c.message << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.type, Thrown::InvalidArgument) << "std::invalid_argument: " << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.type, Thrown::RuntimeError) << "std::runtime_error: " << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected exception type: " << e.what();
        }
    }
}

}  // namespace zorvan::client_side_crypto::test
