// SPDX-License-Identifier: GPL-2.0
/*
 * videobuf_kick: raises the video buffer device's frame interrupts without
 * an FPGA, for the emulated-board test only.
 *
 * Writing N to /sys/module/videobuf_kick/parameters/wr (or rd) makes the
 * "wr-ch1" (or "rd-ch1") line of the device node pending at the interrupt
 * controller N times, so the driver's real handler, wake-up, poll and read
 * run. Each kick waits until the previous one has been taken and handled:
 * an edge latched twice before delivery would count once, and a count read
 * while the handler still runs on another CPU would be short.
 */

#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/of_irq.h>

static int kick_irq[2];
static const char *const kick_names[2] = { "wr-ch1", "rd-ch1" };

static int kick_line(int irq, unsigned int times)
{
	unsigned int i;

	/* A pending bit latched while the line is free would fire at its next request. */
	if (!irq_has_action(irq))
		return -ENOLINK;

	for (i = 0; i < times; i++) {
		unsigned long deadline = jiffies + 2 * HZ;
		bool pending = true;
		int ret;

		ret = irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true);
		if (ret)
			return ret;
		/*
		 * Taken is not yet handled: on another CPU the handler may still
		 * be running after the pending bit clears, so also wait for the
		 * line to leave the active state (its end of interrupt).
		 */
		while (pending) {
			bool active = false;

			ret = irq_get_irqchip_state(irq, IRQCHIP_STATE_PENDING, &pending);
			if (ret)
				return ret;
			if (!pending) {
				ret = irq_get_irqchip_state(irq, IRQCHIP_STATE_ACTIVE, &active);
				if (ret)
					return ret;
			}
			if ((pending || active) && time_after(jiffies, deadline)) {
				irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, false);
				return -ETIMEDOUT;
			}
			if (pending || active) {
				pending = true;
				usleep_range(50, 100);
			}
		}
	}
	return 0;
}

static int kick_set(const char *val, const struct kernel_param *kp)
{
	int which = kp->arg == &kick_irq[0] ? 0 : 1;
	unsigned int times;
	int ret;

	ret = kstrtouint(val, 0, &times);
	if (ret)
		return ret;
	if (times > 100000)
		return -ERANGE;
	if (kick_irq[which] <= 0)
		return -ENODEV;
	return kick_line(kick_irq[which], times);
}

static const struct kernel_param_ops kick_ops = {
	.set = kick_set,
};

module_param_cb(wr, &kick_ops, &kick_irq[0], 0200);
MODULE_PARM_DESC(wr, "raise the wr-ch1 interrupt this many times");
module_param_cb(rd, &kick_ops, &kick_irq[1], 0200);
MODULE_PARM_DESC(rd, "raise the rd-ch1 interrupt this many times");

static int __init kick_init(void)
{
	struct device_node *np;
	int i;

	np = of_find_compatible_node(NULL, NULL, "qmz,dorniket_kx_videobuf");
	if (!np)
		return -ENODEV;
	for (i = 0; i < 2; i++)
		kick_irq[i] = of_irq_get_byname(np, kick_names[i]);
	of_node_put(np);
	return 0;
}

static void __exit kick_exit(void)
{
}

module_init(kick_init);
module_exit(kick_exit);
MODULE_DESCRIPTION("Test-only frame interrupt injector for dkx_videobuf");
MODULE_LICENSE("GPL");
