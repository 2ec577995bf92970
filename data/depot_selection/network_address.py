def selectDepot(clientConfig, masterDepot, alternativeDepots=[]):
	try:
		from kelm.utils.network import ip_address_in_network
	except ImportError:
		from kelmcommon.utils.network import ipAddressInNetwork as ip_address_in_network
	import ipaddress

	logger.info("Choosing depot from list of depots:")
	logger.info("   Master depot: {0} (networkAddress={1})".format(masterDepot, masterDepot.networkAddress))
	for alternativeDepot in alternativeDepots:
		logger.info(
			"   Alternative depot: {0} (masterDepotId={1}, networkAddress={2})".format(
				alternativeDepot, alternativeDepot.masterDepotId, alternativeDepot.networkAddress
			)
		)

	if not alternativeDepots:
		return masterDepot

	# Longest prefix first; sorted() keeps the given order among equal lengths.
	candidates = [depot for depot in [masterDepot] + list(alternativeDepots) if depot.networkAddress]
	candidates = sorted(candidates, key=lambda depot: ipaddress.ip_network(depot.networkAddress).prefixlen, reverse=True)
	clientAddress = clientConfig["ipAddress"]
	for depot in candidates:
		if ip_address_in_network(clientAddress, depot.networkAddress):
			logger.notice(
				"Choosing depot with network address {0} for client address {1}".format(depot.networkAddress, clientAddress)
			)
			return depot
		logger.info(
			"IP {0} does not match networkAddress {1} of depot {2}".format(clientAddress, depot.networkAddress, depot)
		)
	return masterDepot
