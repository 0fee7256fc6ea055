/*
 * Builds the Portuguese text for an error from its kind, appending the detail except for TimedOut;
 * the last return covers a value outside the listed kinds.
 */
#include "engines/engine_error.h"

namespace vesk::engines {

std::string EngineError::display() const {
    switch (kind) {
        case Kind::MissingConfig:
            return "configuração ausente: " + detail;
        case Kind::ConnectFailed:
            return "falha de conexão: " + detail;
        case Kind::Rejected:
            return "o motor recusou a sessão: " + detail;
        case Kind::TimedOut:
            return "o motor não respondeu a tempo";
    }
    return "o motor não respondeu a tempo";
}

}  // namespace vesk::engines
