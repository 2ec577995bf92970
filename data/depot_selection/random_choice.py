def selectDepot(clientConfig, masterDepot, alternativeDepots=[]):
	import random

	logger.info("Choosing depot from list of depots:")
	logger.info("   Master depot: {0} (networkAddress={1})".format(masterDepot, masterDepot.networkAddress))
	for alternativeDepot in alternativeDepots:
		logger.info(
			"   Alternative depot: {0} (masterDepotId={1}, networkAddress={2})".format(
				alternativeDepot, alternativeDepot.masterDepotId, alternativeDepot.networkAddress
			)
		)

	selectedDepot = random.choice([masterDepot] + list(alternativeDepots))
	logger.info("The depot {0} was selected at random".format(selectedDepot))
	return selectedDepot
