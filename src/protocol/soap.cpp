/*
 * Appends the envelope piece by piece to one string. To, Action and a given MessageID are escaped
 * here, but Body goes in as it stands: the caller must escape its text and use only prefixes that
 * the chosen Namespaces value or the body itself declares.
 */
#include "protocol/soap.h"

#include "core/uuid.h"
#include "protocol/xml.h"

namespace pelorix::protocol {

std::string BuildSOAPEnvelope(const SOAPMessage& m) {
  std::string x;
  x.reserve(1024 + m.Body.size());
  x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  x += "<soap:Envelope xmlns:soap=\"";
  x += kNsSOAP12;
  x += "\" xmlns:wsa=\"";
  x += kNsWSA;
  x += '"';
  if (m.Namespaces == SOAPNamespaces::Scan) {
    x += " xmlns:wscn=\"";
    x += kNsWSScan;
    x += '"';
  } else if (m.Namespaces == SOAPNamespaces::Discovery) {
    x += " xmlns:wsd=\"";
    x += kNsWSD;
    x += "\" xmlns:wsdp=\"";
    x += kNsDPWS;
    x += '"';
  }
  x += "><soap:Header><wsa:To>";
  x += EscapeXML(m.To);
  x += "</wsa:To><wsa:Action>";
  x += EscapeXML(m.Action);
  x += "</wsa:Action><wsa:MessageID>";
  // Without a given ID, two calls with equal input produce different envelopes.
  x += m.MessageID.empty() ? "uuid:" + core::NewUUID() : EscapeXML(m.MessageID);
  x += "</wsa:MessageID>";
  if (m.ReplyTo) {
    x += "<wsa:ReplyTo><wsa:Address>";
    x += kWSAAnonymous;
    x += "</wsa:Address></wsa:ReplyTo>";
  }
  x += "</soap:Header>";
  if (m.Body.empty()) {
    x += "<soap:Body/>";
  } else {
    x += "<soap:Body>";
    x += m.Body;
    x += "</soap:Body>";
  }
  x += "</soap:Envelope>";
  return x;
}

}  // namespace pelorix::protocol
