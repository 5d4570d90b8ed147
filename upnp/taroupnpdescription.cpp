/*
 * Turns the XML that UPnP devices serve into plain structs and writes the SOAP requests sent to
 * them. Each reader has parseTree() build a small in-memory tree within fixed limits, checks the
 * root element's name and then picks out children by local name, so elements it does not know are
 * passed over. A result is reset only once the document has been recognised, and a failure after
 * that can leave it partly filled, so callers must go by the returned bool. The converters at the
 * end map between texts and QVariants by UPnP data type.
 */
#include "upnp/taroupnpdescription.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <memory>
#include <vector>

namespace TaroUpnp {

namespace {

// Devices on the LAN are not trusted: a document with more elements or deeper nesting than any
// real device needs is refused rather than walked.
constexpr int kMaxElements = 20000;
// Counted in open elements: the 32nd level is still accepted and a start tag below it is refused.
// It also bounds the recursion when the tree is destroyed.
constexpr int kMaxElementDepth = 32;
// Embedded devices nest two or three levels in practice.
constexpr int kMaxDeviceDepth = 8;

// A node owns its children, so the raw pointers given out by child() and all() are valid only
// while the root of the tree lives. The readers keep the root on their own stack and copy out what
// they need before returning.
struct Element
{
    QString name; // local name, namespaces ignored
    QString text;
    QString sendEvents; // the one attribute we read
    std::vector<std::unique_ptr<Element>> children;

    // Looks at direct children only. Of several with the same name the first in the document wins.
    const Element *child(const QString &childName) const
    {
        for (const auto &c : children) {
            if (c->name == childName)
                return c.get();
        }
        return nullptr;
    }
    // A missing child and an empty one both give an empty string, so callers can test required
    // fields with isEmpty() alone. The trimming removes the line breaks and indentation that
    // pretty-printed documents put around a value.
    QString childText(const QString &childName) const
    {
        const Element *c = child(childName);
        return c ? c->text.trimmed() : QString();
    }
    // Keeps document order, so services, variables and arguments come out in the order they were
    // written.
    QList<const Element *> all(const QString &childName) const
    {
        QList<const Element *> result;
        for (const auto &c : children) {
            if (c->name == childName)
                result.append(c.get());
        }
        return result;
    }
};

// Fills the caller's root element in one pass. The stack holds the elements still open, innermost
// last: a start tag adds a child to the top one, an end tag pops it. On false the tree may be half
// built and must not be used.
bool parseTree(const QByteArray &xml, Element *root, QString *error)
{
    QXmlStreamReader reader(xml);
    std::vector<Element *> stack;
    int count = 0;
    bool haveRoot = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // Checked before anything is allocated for the element, so an oversized document stops
            // at the limit instead of being read to its end first.
            if (++count > kMaxElements || int(stack.size()) >= kMaxElementDepth) {
                *error = QStringLiteral("document too large or too deep");
                return false;
            }
            Element *element = nullptr;
            if (stack.empty()) {
                if (haveRoot) {
                    *error = QStringLiteral("more than one root element");
                    return false;
                }
                haveRoot = true;
                element = root;
            } else {
                stack.back()->children.push_back(std::make_unique<Element>());
                element = stack.back()->children.back().get();
            }
            element->name = reader.name().toString();
            element->sendEvents = reader.attributes().value(QLatin1String("sendEvents")).toString();
            stack.push_back(element);
        } else if (token == QXmlStreamReader::EndElement) {
            stack.pop_back();
        } else if (token == QXmlStreamReader::Characters && !stack.empty()) {
            // The reader may deliver one text in several pieces, for example around a CDATA
            // section, so pieces are appended. Whitespace is kept here; childText() trims it where
            // that is wanted.
            stack.back()->text += reader.text();
        }
    }
    // atEnd() also turns true on an error, so only this check tells a complete document from one
    // that broke off.
    if (reader.hasError()) {
        *error = QStringLiteral("malformed XML at line %1: %2")
                     .arg(reader.lineNumber())
                     .arg(reader.errorString());
        return false;
    }
    if (!haveRoot) {
        *error = QStringLiteral("empty document");
        return false;
    }
    return true;
}

// An empty text must stay an empty URL: resolved against the base it would give the base itself,
// and a missing controlURL would look present. With a base path of /a/desc.xml, "scpd.xml" gives
// /a/scpd.xml and "/scpd.xml" gives /scpd.xml.
QUrl resolve(const QUrl &base, const QString &text)
{
    if (text.isEmpty())
        return QUrl();
    const QUrl relative(text);
    return relative.isValid() ? base.resolved(relative) : QUrl();
}

// QUrl stores the scheme in lower case, so "HTTP" passes too, while https and URLs without a host
// do not.
bool isHttpUrl(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("http") && !url.host().isEmpty();
}

// Reads one device and calls itself for those embedded in it. The root is read at depth 0, so
// depth 8 is the last accepted. One bad service or embedded device fails the whole description,
// with the reason set by the innermost call.
bool readDevice(
    const Element *element, const QUrl &base, int depth, DeviceDescription *out, QString *error)
{
    if (depth > kMaxDeviceDepth) {
        *error = QStringLiteral("embedded devices nested too deep");
        return false;
    }
    out->info.deviceType = ResourceType(element->childText(QStringLiteral("deviceType")));
    out->info.udn = Udn(element->childText(QStringLiteral("UDN")));
    out->info.friendlyName = element->childText(QStringLiteral("friendlyName"));
    out->info.manufacturer = element->childText(QStringLiteral("manufacturer"));
    out->info.modelName = element->childText(QStringLiteral("modelName"));
    if (out->info.deviceType.kind() != ResourceType::Device) {
        *error = QStringLiteral("device without a valid deviceType");
        return false;
    }
    if (!out->info.udn.isValid()) {
        *error
            = QStringLiteral("device %1 without a valid UDN").arg(out->info.deviceType.toString());
        return false;
    }
    if (const Element *list = element->child(QStringLiteral("serviceList"))) {
        for (const Element *s : list->all(QStringLiteral("service"))) {
            ServiceInfo info;
            info.serviceType = ResourceType(s->childText(QStringLiteral("serviceType")));
            info.serviceId = s->childText(QStringLiteral("serviceId"));
            info.scpdUrl = resolve(base, s->childText(QStringLiteral("SCPDURL")));
            info.controlUrl = resolve(base, s->childText(QStringLiteral("controlURL")));
            info.eventSubUrl = resolve(base, s->childText(QStringLiteral("eventSubURL")));
            if (info.serviceType.kind() != ResourceType::Service || !isHttpUrl(info.scpdUrl)
                || !isHttpUrl(info.controlUrl)) {
                *error = QStringLiteral("service \"%1\" of %2 is incomplete")
                             .arg(s->childText(QStringLiteral("serviceType")),
                                 out->info.udn.toString());
                return false;
            }
            // Eventing is optional, so an unusable event URL is only cleared and the service stays
            // usable for control. The SCPD and control URLs above are required.
            if (!info.eventSubUrl.isEmpty() && !isHttpUrl(info.eventSubUrl))
                info.eventSubUrl = QUrl();
            out->services.append(info);
        }
    }
    if (const Element *list = element->child(QStringLiteral("deviceList"))) {
        for (const Element *d : list->all(QStringLiteral("device"))) {
            DeviceDescription embedded;
            if (!readDevice(d, base, depth + 1, &embedded, error))
                return false;
            out->embedded.append(embedded);
        }
    }
    return true;
}

// Picks the arguments of one direction, in SCPD order, and gives each the data type of its related
// state variable. An argument whose direction is neither "in" nor "out" ends up in neither list.
QVector<ActionArgument> argumentsOf(
    const Element *action, const QString &direction, const QHash<QString, QString> &types)
{
    QVector<ActionArgument> result;
    const Element *list = action->child(QStringLiteral("argumentList"));
    if (!list)
        return result;
    for (const Element *a : list->all(QStringLiteral("argument"))) {
        if (a->childText(QStringLiteral("direction")).compare(direction, Qt::CaseInsensitive) != 0)
            continue;
        const QString related = a->childText(QStringLiteral("relatedStateVariable"));
        // The "string" fallback only lets the argument be built: parseScpd() afterwards refuses
        // any argument whose state variable is not in the table.
        result.append(ActionArgument(a->childText(QStringLiteral("name")), related,
            types.value(related, QStringLiteral("string"))));
    }
    return result;
}

} // namespace

bool parseDeviceDescription(
    const QByteArray &xml, const QUrl &location, DeviceDescription *out, QString *error)
{
    Element root;
    if (!parseTree(xml, &root, error))
        return false;
    if (root.name != QLatin1String("root")) {
        *error = QStringLiteral("not a device description");
        return false;
    }
    // URLBase replaces the document's own location only if it is a full http URL. Otherwise it is
    // logged and ignored, so one bad element does not make the device unusable.
    QUrl base = location;
    const QString urlBase = root.childText(QStringLiteral("URLBase"));
    if (!urlBase.isEmpty()) {
        const QUrl given(urlBase);
        if (isHttpUrl(given))
            base = given;
        else
            logNonStd(
                QStringLiteral("ignoring URLBase \"%1\" of %2").arg(urlBase, location.toString()));
    }
    const Element *device = root.child(QStringLiteral("device"));
    if (!device) {
        *error = QStringLiteral("no root device");
        return false;
    }
    *out = DeviceDescription();
    return readDevice(device, base, 0, out, error);
}

bool parseScpd(const QByteArray &xml, Scpd *out, QString *error)
{
    Element root;
    if (!parseTree(xml, &root, error))
        return false;
    if (root.name != QLatin1String("scpd")) {
        *error = QStringLiteral("not a service description");
        return false;
    }
    *out = Scpd();
    QHash<QString, QString> types;
    // The variables are read before the actions, wherever they stand in the document, because
    // argument types are looked up in this table.
    if (const Element *table = root.child(QStringLiteral("serviceStateTable"))) {
        for (const Element *v : table->all(QStringLiteral("stateVariable"))) {
            ScpdVariable variable;
            variable.name = v->childText(QStringLiteral("name"));
            variable.dataType = v->childText(QStringLiteral("dataType"));
            // Events are on unless the attribute says "no": a missing sendEvents is an empty
            // string and so counts as evented.
            variable.evented = v->sendEvents.compare(QLatin1String("no"), Qt::CaseInsensitive) != 0;
            if (variable.name.isEmpty() || variable.dataType.isEmpty()) {
                *error = QStringLiteral("state variable without a name or a data type");
                return false;
            }
            types.insert(variable.name, variable.dataType);
            out->variables.append(variable);
        }
    }
    if (const Element *list = root.child(QStringLiteral("actionList"))) {
        for (const Element *a : list->all(QStringLiteral("action"))) {
            ScpdAction action;
            action.name = a->childText(QStringLiteral("name"));
            if (action.name.isEmpty()) {
                *error = QStringLiteral("action without a name");
                return false;
            }
            action.inputs = argumentsOf(a, QStringLiteral("in"), types);
            action.outputs = argumentsOf(a, QStringLiteral("out"), types);
            for (const auto &argument : action.inputs + action.outputs) {
                if (argument.name().isEmpty() || !types.contains(argument.relatedStateVariable())) {
                    *error = QStringLiteral("argument of %1 without a name or state variable")
                                 .arg(action.name);
                    return false;
                }
            }
            out->actions.append(action);
        }
    }
    return true;
}

// A well-formed fault is a successful parse: the result is true with isFault set, so callers must
// look at isFault before using the values. False means that the answer itself could not be
// understood.
bool parseSoapAnswer(
    const QByteArray &xml, const QString &actionName, SoapAnswer *out, QString *error)
{
    Element root;
    if (!parseTree(xml, &root, error))
        return false;
    const Element *body
        = root.name == QLatin1String("Envelope") ? root.child(QStringLiteral("Body")) : nullptr;
    if (!body) {
        *error = QStringLiteral("not a SOAP envelope");
        return false;
    }
    *out = SoapAnswer();
    if (const Element *fault = body->child(QStringLiteral("Fault"))) {
        out->isFault = true;
        const Element *detail = fault->child(QStringLiteral("detail"));
        const Element *upnpError = detail ? detail->child(QStringLiteral("UPnPError")) : nullptr;
        bool ok = false;
        if (upnpError)
            out->errorCode = upnpError->childText(QStringLiteral("errorCode")).toInt(&ok);
        // ok stays false when detail, UPnPError or a numeric errorCode is missing. Past this point
        // upnpError is therefore not null.
        if (!ok) {
            *error = QStringLiteral("SOAP fault without a UPnPError code");
            return false;
        }
        out->errorDescription = upnpError->childText(QStringLiteral("errorDescription"));
        return true;
    }
    const Element *response = body->child(actionName + QStringLiteral("Response"));
    if (!response) {
        *error = QStringLiteral("no %1Response in the answer").arg(actionName);
        return false;
    }
    // Values keep document order and their whitespace, since a string argument may begin or end
    // with spaces that matter.
    for (const auto &value : response->children)
        out->values.append({ value->name, value->text });
    return true;
}

QByteArray soapRequest(const QString &serviceType, const QString &actionName,
    const QList<QPair<QString, QString>> &arguments)
{
    QByteArray result;
    QXmlStreamWriter writer(&result);
    writer.writeStartDocument();
    const QString soap = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
    // No element is open yet, so this declaration lands on the Envelope. The one for "u" below is
    // written while the Body tag is open and is inherited by the action element.
    writer.writeNamespace(soap, QStringLiteral("s"));
    writer.writeStartElement(soap, QStringLiteral("Envelope"));
    writer.writeAttribute(soap, QStringLiteral("encodingStyle"),
        QStringLiteral("http://schemas.xmlsoap.org/soap/encoding/"));
    writer.writeStartElement(soap, QStringLiteral("Body"));
    writer.writeNamespace(serviceType, QStringLiteral("u"));
    writer.writeStartElement(serviceType, actionName);
    // Arguments are written in the order given and without a namespace. The writer escapes their
    // texts, so callers pass them raw.
    for (const auto &argument : arguments)
        writer.writeTextElement(argument.first, argument.second);
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    return result;
}

bool parsePropertySet(const QByteArray &xml, QList<QPair<QString, QString>> *out, QString *error)
{
    Element root;
    if (!parseTree(xml, &root, error))
        return false;
    if (root.name != QLatin1String("propertyset")) {
        *error = QStringLiteral("not a property set");
        return false;
    }
    out->clear();
    // Accepts one variable per property as well as several in one. A variable that occurs twice is
    // listed twice, and the later entry is the newer value.
    for (const Element *property : root.all(QStringLiteral("property"))) {
        for (const auto &variable : property->children)
            out->append({ variable->name, variable->text });
    }
    return true;
}

namespace {

bool isIntegerType(const QString &dataType)
{
    static const QStringList kTypes = { QStringLiteral("ui1"), QStringLiteral("ui2"),
        QStringLiteral("ui4"), QStringLiteral("i1"), QStringLiteral("i2"), QStringLiteral("i4"),
        QStringLiteral("int") };
    return kTypes.contains(dataType);
}

} // namespace

QString valueToText(const QVariant &value, const QString &dataType)
{
    if (dataType == QLatin1String("boolean"))
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return value.toString();
}

// Boolean texts other than 1, true and yes give false, the empty one included. An integer that
// does not parse gives an invalid QVariant, so callers can tell it from 0. Other types keep the
// text untrimmed.
QVariant textToValue(const QString &text, const QString &dataType)
{
    const QString trimmed = text.trimmed();
    if (dataType == QLatin1String("boolean")) {
        const QString lower = trimmed.toLower();
        return QVariant(lower == QLatin1String("1") || lower == QLatin1String("true")
            || lower == QLatin1String("yes"));
    }
    if (isIntegerType(dataType)) {
        bool ok = false;
        // A qlonglong holds all values of the listed types, including the largest ui4, 4294967295,
        // which would overflow an int.
        const qlonglong number = trimmed.toLongLong(&ok);
        return ok ? QVariant(number) : QVariant();
    }
    return QVariant(text);
}

} // namespace TaroUpnp
