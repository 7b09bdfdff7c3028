#include "mainwins.h"

TVNOMainWin::TVNOMainWin(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("VNOMainWin"));
}
