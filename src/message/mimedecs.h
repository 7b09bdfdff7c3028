#pragma once

// MIME decoder: takes a received message (hostile input) apart. Multipart messages (nested ones
// too), the bare inline part blocks of our own encoder, quoted-printable, base64, x-uuencode and
// 7bit parts, and ISO-8859-1 Q-encoded header words. Attachments are written as new files into
// an output directory; the message text is rebuilt with one text part as its body.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QHash>

#include <memory>
#include <vector>

class QWidget;

// Limits on hostile input.
constexpr int kMimeMaxDepth = 32; // nested multiparts followed
constexpr int kMimeMaxParts = 10000; // parts taken from one message
constexpr int kMimeMaxNameTries = 1000; // new names tried before a part is not saved
constexpr int kMimeMaxValue = 64; // characters of a part's parameter value, its file name too

class TMIMEpart {
public:
    // Read from the part's header lines: lower case, no blanks, at most 64 characters each.
    AnsiString ContentType, Name, TransferEncoding, Disposition, FileName;
    AnsiString ParamText;
    AnsiString OutputDir;
    StringList HeaderLines;
    QByteArray Data;
    // Its place among the message's parts, from 1, and the multipart it came in (an index into
    // the decoder's list of them; -1 for an inline block).
    int Number = 0;
    int Group = -1;

    void ParseHeaders();
    AnsiString ParamValue(const AnsiString &key) const;
    // The file name is the disposition's "filename=" (or its RFC 2231 form), else the
    // Content-Type's "name=" (or its RFC 2231 form).
    // Writes the data as a new file in the output directory under the cleaned file name (or a
    // new variant of it when that name is taken; "." and ".." become "_" and "__", and a leading
    // "." becomes "_"). False, and nothing written, for a part without a file name or when the
    // file cannot be created; why, when given, then says why in words.
    // nextTry, when given, is the first variant number to try and is left at the next one.
    bool SaveToDir(AnsiString *savedName, int *nextTry = nullptr, AnsiString *why = nullptr);
};

class TMIMEpartsList {
public:
    int Count() const { return int(m_parts.size()); }
    TMIMEpart *Part(int i) const;
    AnsiString ContentType(int i) const;
    void Add(std::unique_ptr<TMIMEpart> part);
    std::unique_ptr<TMIMEpart> Take(int i);
    void Clear() { m_parts.clear(); }

private:
    std::vector<std::unique_ptr<TMIMEpart>> m_parts;
};

class TMIMEdecoder {
public:
    TMIMEdecoder(QWidget *owner, StringList *lines, const AnsiString &outputDir);

    void DecodeMultipart();
    void DecodeSinglePart();

    const StringList &SavedNames() const { return m_savedNames; }
    // The parts that were not saved, each as the name tried (or, for a part without a file
    // name, its number, type and size), ": " and why. The part shown as the body, and the
    // parts that are only other forms of it (multipart/alternative), are not among them.
    const StringList &NotSaved() const { return m_notSaved; }
    bool ErrorFlag() const { return m_error; }

    AnsiString TopLookupText() const;
    void SetLookupText(const StringList &headerLines);
    AnsiString GetParam(const AnsiString &key) const;

    // Line decoders: append the bytes one encoded line gives to out.
    void DecodeQuotedPrintableLine(const AnsiString &line, QByteArray &out);
    static void DecodeUULine(const AnsiString &line, QByteArray &out);
    static void DecodeBase64Line(const AnsiString &line, QByteArray &out);
    static void Decode7bitLine(const AnsiString &line, QByteArray &out);
    static void DecodeOtherLine(const AnsiString &line, QByteArray &out);

private:
    std::unique_ptr<TMIMEpart> ParsePart(int &pos, const AnsiString &boundary, int depth, int group);
    int addGroup(int parent, const AnsiString &contentType);
    std::unique_ptr<TMIMEpart> FindEmbeddedPart(int &pos, StringList &kept);
    std::unique_ptr<TMIMEpart> newPart(const StringList &headerLines);
    // Decodes the lines from..to-1 into the part's data.
    void decodeLines(TMIMEpart &part, int from, int to);
    void ChooseBody();
    // Saves every part; one without a file name is named as not saved, unless it is in the
    // group excused (the multipart/alternative that holds the body).
    void saveParts(int excused = -1);
    bool inGroup(int group, int outer) const;
    void addPart(std::unique_ptr<TMIMEpart> part);

    QWidget *m_owner;
    bool m_error = false;
    AnsiString m_lookup;
    AnsiString m_outputDir;
    TMIMEpartsList m_parts;
    int m_partsSeen = 0;
    // The multiparts of the message: the one each is in, and whether it is multipart/alternative.
    struct Group {
        int parent;
        bool alternative;
    };
    std::vector<Group> m_groups;
    bool m_tooDeep = false; // parts were passed over, nested deeper than kMimeMaxDepth
    bool m_tooMany = false; // parts were left, beyond kMimeMaxParts
    QHash<AnsiString, int> m_nameTries; // next name variant to try, per cleaned file name
    StringList m_savedNames;
    StringList m_notSaved;
    StringList *m_lines;
};

// Decodes the message in place and writes its attachments into outputDir; the names of the
// files written are added to savedNames, and each attachment that could not be written to
// notSaved (its name, ": " and why). Always true.
bool DecodeMessage(QWidget *owner, StringList *lines, const AnsiString &outputDir,
    StringList *savedNames, StringList *notSaved = nullptr);

// ISO-8859-1 Q-encoded words in the header lines.
void DecodeHeaderWords(StringList &lines);
AnsiString DecodeHeaderLine(const AnsiString &line);
AnsiString DecodeQWord(const AnsiString &text);

// Every character outside a small safe set becomes "_", so no name leads out of a directory.
AnsiString SafeFileName(const AnsiString &name);
