#include "ui/composesend.h"

// Placeholder bodies until the pipeline is written.
TComposeSender::TComposeSender(TComposeHost *host) : m_host(host) {}
TComposeSender::~TComposeSender() = default;
bool TComposeSender::SendCurrentMessage() { return false; }
bool TComposeSender::QueueMessage() { return false; }
void TComposeSender::SendQueuedMail() {}
void TComposeSender::SetPreviewSend(bool) {}
bool TComposeSender::CheckStatsBeforeSend() { return false; }
bool TComposeSender::CheckLeadingPeriod() { return false; }
bool TComposeSender::ProblemQueueWarning() { return false; }
bool TComposeSender::DoPgpStep(StringList *) { return false; }
bool TComposeSender::DoFinalPgp(StringList *) { return false; }
bool TComposeSender::FinalFormat(StringList *) { return false; }
void TComposeSender::ParseHHMM(const AnsiString &, int *hour, int *minute)
{
    *hour = 8;
    *minute = 0;
}
