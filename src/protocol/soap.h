// The one SOAP 1.2 envelope of the WSD messages and the namespace and action URIs that
// WS-Addressing (2004/08), WS-Discovery (2005/04), WS-Transfer (2004/09), the Devices Profile
// (2006/02) and WS-Scan (2006/08) publish.
#pragma once

#include <string>
#include <string_view>

namespace pelorix::protocol {

inline constexpr std::string_view kNsSOAP12 = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kNsWSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kWSAAnonymous =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
inline constexpr std::string_view kNsWSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kWSDDiscoveryURN = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
inline constexpr std::string_view kWSDProbeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
inline constexpr std::string_view kWSDProbeMatchesAction =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
inline constexpr std::string_view kNsDPWS = "http://schemas.xmlsoap.org/ws/2006/02/devprof";
inline constexpr std::string_view kWSTransferGetAction = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get";
inline constexpr std::string_view kWSTransferGetResponseAction =
    "http://schemas.xmlsoap.org/ws/2004/09/transfer/GetResponse";
inline constexpr std::string_view kNsWSScan = "http://schemas.microsoft.com/windows/2006/08/wdp/scan";
inline constexpr std::string_view kSOAPContentType = "application/soap+xml; charset=utf-8";

// Which prefixes besides soap and wsa the envelope declares.
enum class SOAPNamespaces {
  Addressing,  // soap, wsa
  Scan,        // soap, wsa, wscn
  Discovery,   // soap, wsa, wsd, wsdp
};

struct SOAPMessage {
  SOAPNamespaces Namespaces = SOAPNamespaces::Addressing;
  std::string To;          // escaped by the builder (the discovery URN passes unchanged)
  std::string Action;
  bool ReplyTo = false;    // wsa:ReplyTo with the anonymous address
  std::string Body;        // the body element as XML; empty gives <soap:Body/>
  std::string MessageID;   // empty: "uuid:" + a new UUID
};

std::string BuildSOAPEnvelope(const SOAPMessage& m);

}  // namespace pelorix::protocol
