/*
 * Finds the client certificate file in the data directory and gives its path to the TLS context;
 * if the file is absent, the user decides whether the connection goes ahead without it.
 */
#include "sslcert.h"

#include "platform/net/sslcontext.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"

#include <QFileInfo>

AnsiString SslClientCertFile(const AnsiString &dataDir)
{
    AnsiString dir = dataDir;
    // An empty directory gets no slash, so the result is the relative name "vn.pem" and not a file
    // in the root directory.
    if (!dir.isEmpty() && !dir.endsWith('/'))
        dir += '/';
    return dir + "vn.pem";
}

bool UseSslClientCert(QWidget *owner, TSslContext *context, const AnsiString &dataDir)
{
    const AnsiString file = SslClientCertFile(dataDir);
    if (QFileInfo(ToPath(file)).isFile()) {
        if (context)
            context->SslCertFile = file;
        return true;
    }
    const AnsiString text = "The option \"Use SSL Certificate\" asks for the certificate file "
                            "vn.pem in the data directory, "
                            "but I can't find it there:\n\n"
        + file
        + "\n\nThe help topic on the SSL certificate explains this file.\n\n"
          "Do you want to continue without the certificate?";
    return ShowMessageDlg(owner, text, mtConfirmation, mbYesNo, mrNo) == mrYes;
}

bool UseSslClientCert(QWidget *owner, TSslContext *context)
{
    return UseSslClientCert(owner, context, GetDataDir());
}
