# The live-server test needs a MongoDB server someone started.
set(TVX_suites_dbserver_mongo MongoServer)
