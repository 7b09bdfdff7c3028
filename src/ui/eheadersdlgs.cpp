#include "ui/eheadersdlgs.h"

#include "store/vndbs.h"
#include "ui/settings.h"

const char *const BUILTIN_KNOWN_HEADERS =
    "Attachment:,Bcc:,Cc:,Chain:,Content-Type:,Date:,Fcc:,From:,Host:,MIME-Version:,Newsgroups:,"
    "Organization:,Pgp:,Post:,References:,Sign-On:,Subject:,To:,X-No-Archive:,Proxy:,Nym:";

void LoadKnownHeaders(StringList &names)
{
    names.Clear();
    if (VNDB)
        GetSettingGroup(VNDB, GRP_HDRS, names);
    if (names.Count() == 0)
        names.SetCommaText(BUILTIN_KNOWN_HEADERS);
}

bool ShowKnownHeaders(QWidget *)
{
    return false;
}
