// The pay-service executable. It takes no arguments.
#include "service/routes.h"
#include "service/service.h"

int main() { service::Main(service::Routes()); }
