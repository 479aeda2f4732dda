/*
 * Device-tree graphs: devices joined through "port" and "endpoint" nodes
 * whose "remote-endpoint" phandles point at each other. Every function
 * that returns a node returns it referenced.
 */
#pragma once

#include <tovek/of.h>

/* One endpoint: its port's "reg", its own "reg" (0 when absent) and the node. */
struct of_endpoint {
	unsigned int port;
	unsigned int id;
	const struct device_node *local_node;
};

extern "C" {
bool of_graph_is_present(const struct device_node *node);
int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint);
struct device_node *of_graph_get_port_by_id(struct device_node *parent, u32 id);
/* The endpoint after prev (the first when prev is NULL); drops prev. */
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent,
					       struct device_node *prev);
/* -1 for port_reg or reg matches any. */
struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg,
						  int reg);
int of_graph_get_endpoint_count(const struct device_node *np);
struct device_node *of_graph_get_remote_endpoint(const struct device_node *node);
struct device_node *of_graph_get_remote_port(const struct device_node *node);
struct device_node *of_graph_get_port_parent(struct device_node *node);
struct device_node *of_graph_get_remote_port_parent(const struct device_node *node);
struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port,
					     u32 endpoint);
}

#define for_each_endpoint_of_node(parent, child) \
	for (child = of_graph_get_next_endpoint(parent, nullptr); child; \
	     child = of_graph_get_next_endpoint(parent, child))
