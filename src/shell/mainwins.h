#pragma once

#include <QWidget>

// The hidden main form: owner of the program's start-up and shutdown.
class TVNOMainWin : public QWidget
{
    Q_OBJECT
public:
    explicit TVNOMainWin(QWidget *parent = nullptr);
};
