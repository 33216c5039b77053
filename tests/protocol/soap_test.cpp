/*
 * Compares whole SOAP envelopes with expected text, so a change in namespace declarations, header
 * order or escaping shows as a failure. The expected strings are built from shared prefixes, to
 * which each case adds its own namespaces, address, action and body. Messages that expect an
 * answer carry a ReplyTo header, and one-way messages leave it out. Where the message identifier
 * is generated, the tests check its form and that it differs between calls, and compare only the
 * text around it.
 */
#include "protocol/soap.h"
#include "protocol/wsd_probe.h"
#include "protocol/xml.h"

#include <gtest/gtest.h>

namespace pelorix::protocol {
namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// Left without its closing angle bracket, so that a case can add more xmlns attributes before
// ending the tag.
const std::string kSoapWsa =
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"";
const std::string kReplyTo =
    "<wsa:ReplyTo><wsa:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:Address>"
    "</wsa:ReplyTo>";

struct EnvelopeCase {
  std::string name;
  SOAPMessage msg;
  std::string want;
};

TEST(BuildSOAPEnvelope, NamespacesActionsAndLayout) {
  // The message is filled by position: namespace set, To, Action, whether a reply is expected,
  // body, identifier. Moving string fields within SOAPMessage would shift these values without a
  // compile error. In the first row the & of the address must come out escaped, and the empty body
  // gives a self-closed soap:Body.
  const std::vector<EnvelopeCase> cases = {
      {"TransferGet",
       {SOAPNamespaces::Addressing, "http://h:5357/d?a=1&b=2", std::string(kWSTransferGetAction), true, "", "uuid:1"},
       kDecl + kSoapWsa +
           "><soap:Header><wsa:To>http://h:5357/d?a=1&amp;b=2</wsa:To>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2004/09/transfer/Get</wsa:Action>"
           "<wsa:MessageID>uuid:1</wsa:MessageID>" +
           kReplyTo + "</soap:Header><soap:Body/></soap:Envelope>"},
      {"ScanRequest",
       {SOAPNamespaces::Scan, "http://h/s", std::string(kNsWSScan) + "/GetScannerElements", true, "<wscn:X/>",
        "uuid:2"},
       kDecl + kSoapWsa +
           " xmlns:wscn=\"http://schemas.microsoft.com/windows/2006/08/wdp/scan\"><soap:Header>"
           "<wsa:To>http://h/s</wsa:To>"
           "<wsa:Action>http://schemas.microsoft.com/windows/2006/08/wdp/scan/GetScannerElements</wsa:Action>"
           "<wsa:MessageID>uuid:2</wsa:MessageID>" +
           kReplyTo + "</soap:Header><soap:Body><wscn:X/></soap:Body></soap:Envelope>"},
      {"OneWayScanRequest",
       {SOAPNamespaces::Scan, "http://h/s", std::string(kNsWSScan) + "/CancelJob", false, "<wscn:C/>", "uuid:3"},
       kDecl + kSoapWsa +
           " xmlns:wscn=\"http://schemas.microsoft.com/windows/2006/08/wdp/scan\"><soap:Header>"
           "<wsa:To>http://h/s</wsa:To>"
           "<wsa:Action>http://schemas.microsoft.com/windows/2006/08/wdp/scan/CancelJob</wsa:Action>"
           "<wsa:MessageID>uuid:3</wsa:MessageID></soap:Header><soap:Body><wscn:C/></soap:Body></soap:Envelope>"},
      {"DiscoveryProbe",
       {SOAPNamespaces::Discovery, std::string(kWSDDiscoveryURN), std::string(kWSDProbeAction), false, "<wsd:P/>",
        "uuid:4"},
       kDecl + kSoapWsa +
           " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\"><soap:Header>"
           "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
           "<wsa:MessageID>uuid:4</wsa:MessageID></soap:Header><soap:Body><wsd:P/></soap:Body></soap:Envelope>"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildSOAPEnvelope(c.msg), c.want) << c.name;
}

TEST(BuildSOAPEnvelope, PublishedURIs) {
  // Literal text stands on the right, so a mistyped constant fails here; a test with the same
  // constant on both sides would pass.
  EXPECT_EQ(kWSDProbeMatchesAction, "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
  EXPECT_EQ(kWSTransferGetResponseAction, "http://schemas.xmlsoap.org/ws/2004/09/transfer/GetResponse");
  EXPECT_EQ(kSOAPContentType, "application/soap+xml; charset=utf-8");
}

TEST(BuildSOAPEnvelope, NewMessageIDEachTime) {
  // No MessageID is set, so the builder has to make one for each envelope.
  SOAPMessage m;
  m.To = "http://h/";
  std::string a = XMLFirst(BuildSOAPEnvelope(m), "MessageID"), b = XMLFirst(BuildSOAPEnvelope(m), "MessageID");
  EXPECT_EQ(a.rfind("uuid:", 0), 0u);
  // The prefix uuid: has 5 characters and a hyphenated UUID has 36.
  EXPECT_EQ(a.size(), 5u + 36u);
  EXPECT_NE(a, b);
}

TEST(BuildWSDiscoveryProbeXML, ExactMessage) {
  std::string x = BuildWSDiscoveryProbeXML();
  const std::string head = kDecl + kSoapWsa +
                           " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                           "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\"><soap:Header>"
                           "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
                           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
                           "<wsa:MessageID>uuid:";
  const std::string tail =
      "</wsa:MessageID></soap:Header><soap:Body><wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe>"
      "</soap:Body></soap:Envelope>";
  // The 36 characters of the identifier change with each call, so they are measured but not
  // compared. This check has to stop the test, because the substr calls below would throw on a
  // message shorter than their offset.
  ASSERT_EQ(x.size(), head.size() + 36 + tail.size()) << x;
  EXPECT_EQ(x.substr(0, head.size()), head);
  EXPECT_EQ(x.substr(head.size() + 36), tail);
  EXPECT_NE(XMLFirst(x, "MessageID"), XMLFirst(BuildWSDiscoveryProbeXML(), "MessageID"));
}

}  // namespace
}  // namespace pelorix::protocol
