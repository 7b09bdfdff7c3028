#pragma once

// Every question a test makes the program ask is checked as it is recorded: a box with more
// than an OK button must name its default (Enter's answer), and a question whose one answer
// loses text, mail, settings or protection must default to the other answer.

#include "platform/ui/messagebox.h"

#include <QList>

struct HarmfulQuestion
{
    const char *text;   // a part of the question as shown, enough to tell it from the others
    int safeAnswer;     // the default it must have
};

// The questions with a harmful answer, each with its safe default.
const QList<HarmfulQuestion> &HarmfulQuestions();

// The seam's check (installed by the tests' main): fails the running test on a question
// without a named default, or a harmful one whose default is not the safe answer.
void CheckQuestionDefault(const MessageBoxRecord &box);
