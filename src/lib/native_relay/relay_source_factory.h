#pragma once

// Makes the source of a send from the file's source id, for sources other than plain local files.

#include "native_relay/local_relay_source.h"

#include <QString>

#include <memory>

namespace zorvan::desktop::relay {

class RelaySourceFactory {
public:
    virtual ~RelaySourceFactory() = default;
    // None when the id names nothing this factory can read.
    virtual std::unique_ptr<native::RelaySource> make(const QString& source_id) = 0;
};

} // namespace zorvan::desktop::relay
