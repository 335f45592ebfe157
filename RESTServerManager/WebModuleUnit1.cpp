#include "WebModuleUnit1.h"

namespace WebModuleUnit1 {

TWebModule1::TWebModule1() {
    Web::TWebActionItem action;
    action.Name = "DefaultAction";
    action.Default = true;
    action.PathInfo = "/";
    action.Enabled = true;
    action.OnAction = [this](Web::TWebActionItem& sender, Web::TWebRequest& request, Web::TWebResponse& response,
                             bool& handled) { WebModule1DefaultActionAction(sender, request, response, handled); };
    Actions.push_back(std::move(action));
}

void TWebModule1::WebModule1DefaultActionAction(Web::TWebActionItem& Sender, Web::TWebRequest& Request,
                                                Web::TWebResponse& Response, bool& Handled) {
    Response.Content = "<html><heading/><body>Quarnsuite REST SERVER License Manager PLATFORM</body></html>";
}

Web::TWebModuleClass WebModuleClass = [] { return std::make_unique<TWebModule1>(); };

} // namespace WebModuleUnit1
