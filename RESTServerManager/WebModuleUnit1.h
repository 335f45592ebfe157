// WebModuleUnit1: the web module TWebModule1, the unit of request handling of the service.
// The web request handler keeps a pool of its instances; each serves one request at a time.
#pragma once

#include <memory>

#include "Web.h"

namespace WebModuleUnit1 {

class TWebModule1 : public Web::TWebModule {
public:
    TWebModule1();

    // Action item "DefaultAction": Default, PathInfo "/", any method, enabled.
    Web::TWebActionItem& DefaultAction() { return Actions.at(0); }

    void WebModule1DefaultActionAction(Web::TWebActionItem& Sender, Web::TWebRequest& Request,
                                       Web::TWebResponse& Response, bool& Handled);
};

// The class of the pooled instances, handed to the web request handler at start-up.
extern Web::TWebModuleClass WebModuleClass;

} // namespace WebModuleUnit1
