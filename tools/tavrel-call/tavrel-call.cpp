// SPDX-License-Identifier: MIT
// tavrel-call: calls one method of an XML-RPC server and prints the answer as
// JSON. See usage() and help() below, or tavrel-call(1).

#include <QCoreApplication>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

#include <cstdio>

#include "callvalue.h"
#include "quorxmlrpcclient.h"
#include "quorxmlrpcclientlimits.h"
#include "quorxmlrpcclientoptions.h"

namespace {

// Exit statuses; 64 is EX_USAGE of sysexits.h.
enum ExitStatus { Answered = 0, Fault = 1, TransportError = 2, BadUsage = 64 };

const char Usage[] = "usage: tavrel-call [--timeout MS] [--i8] [--nil] URL METHOD [ARG...]\n"
                     "       tavrel-call [--timeout MS] --list URL\n"
                     "       tavrel-call --help\n";

const char Help[]
    = R"(Calls METHOD of the XML-RPC server at URL with the arguments ARG... and prints
the answer as indented JSON on standard output.

Options, given before METHOD:
  --list        call system.listMethods: the methods the server offers
  --timeout MS  give up the call after MS milliseconds (default: wait as long
                as the server takes)
  --i8          send and read 64-bit integers as <i8>, which not every
                server knows
  --nil         send null as <nil/>, which not every server knows
  -h, --help    show this help
  --            end the options

URL is http://HOST:PORT/PATH or https://HOST:PORT/PATH; write USER:PASSWORD@
before HOST to send credentials. unix:///SOCKET calls HTTP on a Unix socket
(supervisor's), scgi://HOST:PORT and scgi:///SOCKET call SCGI (rtorrent's).

Each ARG is one JSON value, one shell word each:
  42  -7                  int (32 bits)
  1.5  1.0  2e10          double: a fraction or an exponent makes a double
  true  false             boolean
  '"42"'  '"true"'        string: JSON's quotes, inside the shell's
  hello  'hello there'    string: text that is no JSON value stays as written
  '[1, "a", [true]]'      array
  '{"name": "x", "n": 2}' struct
and, for the types JSON lacks, an object with one member:
  '{"base64": "aGk="}'                          base64 (here the bytes "hi")
  '{"dateTime.iso8601": "20260101T10:00:00"}'   dateTime.iso8601
  '{"i8": "12345678901"}'                       i8, with --i8 (any whole number
                                                beyond 32 bits is one then)
  '{"double": 3}'                               double
  '{"struct": {"base64": "text"}}'              a struct whose one member is
                                                named like one of these types
null is sent only with --nil. The answer is printed in the same spelling, so
that it can be passed back as an argument; nil prints as null, and a
date-time that came with a zone or milliseconds prints them
("20141110T23:38:51.250+01:00", "20141110T23:38:51Z").

Exit status:
  0   the server answered
  1   the server answered with a fault: its code and text go to standard
      error (-32700 and -32600 say that the answer was no XML-RPC response)
  2   the call failed on the way: connection refused, HTTP error status,
      TLS failure, timeout; the reason goes to standard error
  64  the command line is wrong

Examples:
  tavrel-call --list http://localhost:47111/RPC2
  tavrel-call http://localhost:47111/RPC2 echo 'hello there'
  tavrel-call http://localhost:8080/RPC2 sum 1 2
  tavrel-call http://localhost:8080/RPC2 schedule '{"at": {"dateTime.iso8601": "20260101T10:00:00"}}'
  tavrel-call --timeout 5000 https://user:secret@example.org/RPC2 upload '{"base64": "aGk="}'
)";

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

int badUsage(const QString &why)
{
    print(stderr, QStringLiteral("tavrel-call: %1\n").arg(why));
    std::fputs(Usage, stderr);
    return BadUsage;
}

struct Invocation
{
    QUrl url;
    QString method;
    QVariantList arguments;
    int timeout = 0;
    bool i8Enabled = false;
    bool nilEnabled = false;
};

// Reads the command line into *invocation; returns -1 when the call is to be
// made, else the exit status (help shown, or bad usage reported).
int readCommandLine(const QStringList &words, Invocation *invocation)
{
    bool list = false;
    bool help = false;
    bool optionsEnded = false;
    QStringList positional;
    for (int i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        // Options end at METHOD, so that arguments such as -1 stay arguments.
        if (optionsEnded || positional.size() >= 2 || !word.startsWith(QLatin1Char('-'))
            || word == QLatin1String("-")) {
            positional.append(word);
        } else if (word == QLatin1String("--")) {
            optionsEnded = true;
        } else if (word == QLatin1String("-h") || word == QLatin1String("--help")) {
            help = true;
        } else if (word == QLatin1String("--list")) {
            list = true;
        } else if (word == QLatin1String("--i8")) {
            invocation->i8Enabled = true;
        } else if (word == QLatin1String("--nil")) {
            invocation->nilEnabled = true;
        } else if (word == QLatin1String("--timeout")
            || word.startsWith(QLatin1String("--timeout="))) {
            QString value;
            if (word.contains(QLatin1Char('=')))
                value = word.section(QLatin1Char('='), 1);
            else if (i + 1 < words.size())
                value = words.at(++i);
            else
                return badUsage(QStringLiteral("--timeout needs a number of milliseconds"));
            bool ok = false;
            invocation->timeout = value.toInt(&ok);
            if (!ok || invocation->timeout < 0)
                return badUsage(
                    QStringLiteral("--timeout needs a number of milliseconds, not \"%1\"")
                        .arg(value));
        } else {
            return badUsage(QStringLiteral("unknown option %1").arg(word));
        }
    }
    if (help) {
        std::fputs(Usage, stdout);
        std::fputs("\n", stdout);
        std::fputs(Help, stdout);
        return Answered;
    }

    if (positional.isEmpty())
        return badUsage(QStringLiteral("no URL given"));
    invocation->url = QUrl(positional.takeFirst(), QUrl::StrictMode);
    const QString scheme = invocation->url.scheme();
    const bool local = scheme == QLatin1String("unix") || scheme == QLatin1String("scgi");
    if (!invocation->url.isValid() || (invocation->url.host().isEmpty() && !local)
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https") && !local))
        return badUsage(QStringLiteral("%1 is no http://, https://, unix:// or scgi:// URL")
                            .arg(invocation->url.toString()));
    if (list) {
        if (!positional.isEmpty())
            return badUsage(QStringLiteral("--list takes no method or arguments"));
        invocation->method = QStringLiteral("system.listMethods");
        return -1;
    }
    if (positional.isEmpty())
        return badUsage(QStringLiteral("no METHOD given"));
    invocation->method = positional.takeFirst();
    if (invocation->method.isEmpty())
        return badUsage(QStringLiteral("the METHOD is empty"));
    for (const QString &word : positional) {
        QVariant value;
        QString error;
        if (!CallValue::fromArgument(
                word, invocation->i8Enabled, invocation->nilEnabled, &value, &error))
            return badUsage(error);
        invocation->arguments.append(value);
    }
    return -1;
}

// Receives the one answer or fault of the call and ends the event loop with
// the exit status it makes.
class Outcome : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void answered(QVariant &value)
    {
        print(stdout, CallValue::toJson(value) + QLatin1Char('\n'));
        QCoreApplication::exit(Answered);
    }

    void failed(int code, const QString &text, QNetworkReply *reply)
    {
        // The client reports a transport error as a fault too; the reply tells them apart.
        if (reply && reply->error() != QNetworkReply::NoError) {
            print(stderr, QStringLiteral("tavrel-call: %1\n").arg(text));
            QCoreApplication::exit(TransportError);
            return;
        }
        print(stderr, QStringLiteral("fault %1: %2\n").arg(code).arg(text));
        QCoreApplication::exit(Fault);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Shell words are read as UTF-8 whatever the locale says.
    QStringList words;
    for (int i = 1; i < argc; ++i)
        words.append(QString::fromUtf8(argv[i]));

    Invocation invocation;
    const int status = readCommandLine(words, &invocation);
    if (status >= 0)
        return status;

    QuorXmlRpcClient client(invocation.url);
    QuorXmlRpcClientLimits::setTimeout(&client, invocation.timeout);
    QuorXmlRpcClientOptions::setI8Enabled(&client, invocation.i8Enabled);
    QuorXmlRpcClientOptions::setNilEnabled(&client, invocation.nilEnabled);
    Outcome outcome;
    client.call(invocation.method, invocation.arguments, &outcome, SLOT(answered(QVariant &)),
        &outcome, SLOT(failed(int, const QString &, QNetworkReply *)));
    return app.exec();
}

#include "tavrel-call.moc"
