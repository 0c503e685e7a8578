import { motion } from "framer-motion";

export function AnimatedBackground() {
  return (
    <div className="absolute inset-0 z-0 pointer-events-none overflow-hidden opacity-[0.08]">
      <svg className="h-full w-full" viewBox="0 0 800 600" preserveAspectRatio="xMidYMid slice">
        <defs>
          <radialGradient id="micGlow" cx="50%" cy="50%" r="50%">
            <stop offset="0%" stopColor="#7c3aed" stopOpacity={0.4} />
            <stop offset="100%" stopColor="#7c3aed" stopOpacity={0} />
          </radialGradient>
        </defs>
        <motion.path
          d="M 400 600 C 400 550, 350 520, 300 550 M 400 600 C 400 550, 450 520, 500 550 M 400 600 L 400 460 M 375 460 L 425 460 L 425 360 A 25 25 0 0 0 375 360 L 375 460"
          fill="none"
          strokeWidth={2}
          className="stroke-violet-500"
          initial={{ pathLength: 0, opacity: 0 }}
          animate={{ pathLength: 1, opacity: 1 }}
          transition={{ duration: 4, ease: "easeInOut" }}
        />
        <motion.path
          d="M 400 335 C 400 280, 320 240, 260 280 M 400 335 C 400 280, 480 240, 540 280 M 400 335 C 400 250, 380 180, 400 120"
          fill="none"
          strokeWidth={1.5}
          className="stroke-violet-400"
          initial={{ pathLength: 0, opacity: 0 }}
          animate={{ pathLength: 1, opacity: 1 }}
          transition={{ delay: 2, duration: 4, ease: "easeOut" }}
        />
        <motion.circle
          cx={260}
          cy={280}
          r={3}
          className="fill-violet-400"
          initial={{ scale: 0 }}
          animate={{ scale: 1 }}
          transition={{ delay: 5, duration: 0.5 }}
        />
        <motion.circle
          cx={540}
          cy={280}
          r={3}
          className="fill-violet-400"
          initial={{ scale: 0 }}
          animate={{ scale: 1 }}
          transition={{ delay: 5.2, duration: 0.5 }}
        />
        <motion.circle
          cx={400}
          cy={120}
          r={4}
          className="fill-violet-500"
          initial={{ scale: 0 }}
          animate={{ scale: 1 }}
          transition={{ delay: 5.4, duration: 0.5 }}
        />
        <motion.circle
          cx={400}
          cy={335}
          r={80}
          fill="url(#micGlow)"
          initial={{ opacity: 0 }}
          animate={{ opacity: 0.3 }}
          transition={{ delay: 3, duration: 2 }}
        />
      </svg>
    </div>
  );
}
