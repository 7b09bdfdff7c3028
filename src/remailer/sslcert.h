#pragma once

// The client certificate file: vn.pem in the data directory, holding the user's private key
// and certificate, presented on every TLS connection while the option "usesslcert" is on.

#include "platform/text/ansistring.h"

class QWidget;
class TSslContext;

// The certificate file's name in a data directory.
AnsiString SslClientCertFile(const AnsiString &dataDir);

// Before a TLS connection: hands vn.pem of the data directory to the context and returns
// true. When the file is missing, asks whether to go on without it: Yes gives true (the
// context keeps the certificate file it had), No gives false and the caller does not connect.
bool UseSslClientCert(QWidget *owner, TSslContext *context, const AnsiString &dataDir);
// The same for the program's data directory (GetDataDir).
bool UseSslClientCert(QWidget *owner, TSslContext *context);
