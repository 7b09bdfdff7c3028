/*
 * Holds a table that pairs a fragment of a question's text with the default answer it must have,
 * and checks each box handed to it against that table. The checker reports through EXPECT macros,
 * so a bad default fails the running test without stopping it. Matching is by substring on the
 * text as shown: a row protects its question only while its fragment follows the wording in the
 * program.
 */
#include "support/questions.h"

#include <gtest/gtest.h>

const QList<HarmfulQuestion> &HarmfulQuestions()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A fragment must match exactly, with its spelling and line breaks.
    static const QList<HarmfulQuestion> table = {
        // Text typed or kept that would be replaced or thrown away.
        {"can't hold:", mrNo},
        {"Replace each of them with a question mark", mrNo},
        {"already exists. Overwrite it?", mrCancel},
        {"exists. Did you want to overwrite it?", mrCancel},
        {"Save your changes?", mrYes},
        {"good pages. Save them now?", mrYes},
        // Mail that would go without what the user asked for, or be lost.
        {"doesn't exist!\n\nContinue without it?", mrNo},
        {"Attach it under that name anyway?", mrNo},
        {"Close and cancel the current send process?", mrNo},
        {"Delete the currently selected messages. Are you sure?", mrCancel},
        {"Delete this mailbox? Are you sure?", mrCancel},
        {"will be lost for good. Delete it anyway?", mrCancel},
        {"Do you wish to keep this new datafile?", mrNo},
        {"deliver to at most 5 recipients", mrCancel},
        {"may have been delivered already", mrNo},
        // Settings and records that would be deleted or reset.
        {"Delete the current contact. Are you sure?", mrCancel},
        {"Delete the header,", mrCancel},
        {"Reset the header list to it's original state?", mrCancel},
        {"Delete the proxy,", mrCancel},
        {"Delete the smtp host:", mrCancel},
        {"Clear the SMTP log now?", mrCancel},
        {"Are you sure you want to quit now?", mrNo},
        {"I'll have to quit the VN program if you cancel now.", mrNo},
        // Protection that would be given up.
        {"I'm going to CANCEL Secure Mode.", mrNo},
        {"doesn't have a 'Chain' header. It will", mrCancel},
        {"Would you like to select another remailer?", mrYes},
        {"Shall I change it for you?", mrYes},
        {"Shall I correct that?", mrYes},
        {"With TOR it should be 4a. Shall I change it?", mrYes},
        {"Is this a TOR proxy?", mrYes},
        {"Do you want to continue without the certificate?", mrNo},
        {"Would you like too choose a", mrYes},
        {"doesn't contain a Nym: header.", mrCancel},
        {"has a Nym: header, but it's empty.", mrCancel},
        {"Continue to overwrite the nym specified in the template?", mrCancel},
        {"Shall I just \ngo aheadand delete them?", mrNo},
        {"Do you want me to try again?", mrYes},
    };
    return table;
}

void CheckQuestionDefault(const MessageBoxRecord &box)
{
    // With OK alone there is no other answer for Enter to give. The comparison is exact, so OK
    // together with another button is still checked.
    if (box.buttons == mbOK)
        return;
    EXPECT_TRUE(box.defaultNamed) << "a question without a named default: " << box.text.constData();
    // The loop doesn't stop at a match, so a text that holds two fragments must satisfy both rows.
    // For example, a box asking "Save your changes?" passes with mrYes as its default and fails
    // with mrCancel.
    for (const HarmfulQuestion &q : HarmfulQuestions()) {
        if (box.text.contains(q.text)) {
            EXPECT_EQ(box.defaultResult, q.safeAnswer)
                << "Enter would give the harmful answer to: " << box.text.constData();
        }
    }
}
