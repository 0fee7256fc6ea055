/*
 * Turns WinHTTP's error numbers and certificate flags into short Portuguese texts and coarse
 * groups, and reads single response headers. The text and the group come from two separate
 * switches over the same numbers, so a new error code may need a case in both. Certificate flags
 * are first mapped to an error number and then worded by the same table, which keeps one wording
 * for each failure.
 */
#include "common/win/http_client_win.h"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

namespace vesk::http::win {

std::string error_text(std::uint32_t error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
            return "tempo esgotado";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "nome do servidor não encontrado";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "conexão recusada ou servidor inalcançável";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "conexão interrompida";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "operação cancelada";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "resposta inválida do servidor";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "redirecionamento recusado";
        // A malformed address and an unsupported scheme read the same to the user.
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "endereço inválido";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "certificado de uma autoridade não confiável";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "o certificado não é deste servidor";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "certificado vencido ou ainda não válido";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return "certificado revogado";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return "falha na verificação do certificado";
        // The number stays in the text, so an unlisted code can still be looked up: 5 gives "erro
        // 5 do WinHTTP".
        default:
            return fmt::format("erro {} do WinHTTP", error);
    }
}

// Several bits can be set at once and only the first match is reported. With both INVALID_CA and
// CERT_CN_INVALID set, the text is the one about the authority.
std::string secure_failure_text(std::uint32_t flags) {
    // The most telling first: an unknown authority usually comes with the failures it causes.
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
        return error_text(ERROR_WINHTTP_SECURE_INVALID_CA);
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
        return error_text(ERROR_WINHTTP_SECURE_CERT_CN_INVALID);
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
        return error_text(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID);
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
        return error_text(ERROR_WINHTTP_SECURE_CERT_REVOKED);
    }
    // Bits outside the four above still give the general certificate text; only zero gives an
    // empty string.
    return flags != 0 ? error_text(ERROR_WINHTTP_SECURE_FAILURE) : std::string();
}

// Coarser than error_text: ERROR_WINHTTP_CONNECTION_ERROR has a text of its own there but falls
// into Other here, so a connection broken midway is not grouped with failures to connect.
ErrorClass classify(std::uint32_t error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
            return ErrorClass::Timeout;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return ErrorClass::Connect;
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return ErrorClass::Tls;
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return ErrorClass::Cancelled;
        default:
            return ErrorClass::Other;
    }
}

std::optional<std::wstring> query_header(void* request, std::uint32_t what) {
    DWORD size = 0;
    // Called without a buffer just to learn the size, so failing with ERROR_INSUFFICIENT_BUFFER is
    // the expected outcome. Any other error, such as a header that is absent, gives nothing.
    // GetLastError has to be read before another call can change it.
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    // Sizes are in bytes, and the first one includes the terminating null while the second does
    // not. For "text/html" the first call gives 20, so ten characters are allocated; the second
    // gives 18, and the resize to nine drops the null.
    value.resize(size / sizeof(wchar_t));
    return value;
}

}  // namespace vesk::http::win
