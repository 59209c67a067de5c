// Exceptions never cross Qt's event loop: each handler runs inside guarded(),
// which shows what escaped it and lets the program go on.
#pragma once

#include "messageboxes.h"

#include <exception>

namespace concert {

template <class Handler> void guarded(Handler &&handler) {
    try {
        handler();
    } catch (const std::exception &error) {
        showHandlerErrorBox(QString::fromUtf8(error.what()));
    } catch (...) {
        showHandlerErrorBox(QStringLiteral("Erreur inattendue"));
    }
}

} // namespace concert
