#include "reader_fuzz.h"

#include <QCoreApplication>

namespace zorvan::fuzz {

void ensure_core_application()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "reader_fuzz";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
}

} // namespace zorvan::fuzz
